// The user's locale, and the text comparisons and date formats built on it.
// Rules that compare or format text take the locale as an input, so tests
// pin one ("en-GB") whatever the machine is set to; the screens pass
// userLocale().

// The web view's language when it names a locale ("en_US" is taken as
// "en-US"); a process started under LANG=C reports "C" or a POSIX locale
// ("en-US-u-va-posix"), which names no one's habits and groups no digits
// ("12480"): those read as the fallback, as nothing does.
export function userLocale(language: string | null | undefined = globalThis.navigator?.language): string {
  if (language && !/^(c|posix)(\W|$)|posix/i.test(language)) {
    try {
      const [tag] = Intl.getCanonicalLocales(language.replace(/_/g, "-").replace(/\..*$/, ""));
      if (tag) return tag;
    } catch {
      // not a locale
    }
  }
  return "en-GB";
}

const collators = new Map<string, Intl.Collator>();

// A comparison that ignores case and accents; with `numeric`, runs of digits
// compare as numbers (img2 before img10). Built once per locale and kind.
export function collator(locale: string, numeric = false): Intl.Collator {
  const key = `${locale}\u0000${numeric}`;
  let c = collators.get(key);
  if (!c) collators.set(key, (c = new Intl.Collator(locale, { sensitivity: "base", numeric })));
  return c;
}

// The plain text order of the locale (case and accents still count, as a
// dictionary would order them).
export function textCompare(locale: string): (a: string, b: string) => number {
  const key = `${locale}\u0000text`;
  let c = collators.get(key);
  if (!c) collators.set(key, (c = new Intl.Collator(locale)));
  return c.compare;
}
