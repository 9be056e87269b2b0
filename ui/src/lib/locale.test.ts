import { describe, expect, it } from "vitest";
import { userLocale } from "./locale";

describe("the user's locale", () => {
  it.each([
    ["C", "en-GB"], ["", "en-GB"], [null, "en-GB"], ["en_US", "en-US"], ["de-DE", "de-DE"], ["fr_FR.UTF-8", "fr-FR"], ["???", "en-GB"],
    ["C.UTF-8", "en-GB"], ["POSIX", "en-GB"], ["en-US-u-va-posix", "en-GB"], ["en_US_POSIX", "en-GB"],
  ])("the web view's %j gives %s", (language, locale) => expect(userLocale(language)).toBe(locale));
});
