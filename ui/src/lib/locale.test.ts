import { describe, expect, it } from "vitest";
import { userLocale } from "./locale";

describe("the user's locale", () => {
  it.each([
    ["C", "en-GB"], ["", "en-GB"], [null, "en-GB"], ["en_US", "en-US"], ["de-DE", "de-DE"], ["fr_FR.UTF-8", "fr-FR"], ["???", "en-GB"],
  ])("the web view's %j gives %s", (language, locale) => expect(userLocale(language)).toBe(locale));
});
