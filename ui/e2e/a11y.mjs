// Checks run inside the page: every focusable element has an accessible
// name and no positive tabindex. Installed once per page with install(app).

export const accessibleNameScript = `
window.__accessibleName = function (el) {
  const text = (s) => (s || "").replace(/\\s+/g, " ").trim();
  const by = el.getAttribute("aria-labelledby");
  if (by) return text(by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent || "").join(" "));
  if (el.getAttribute("aria-label")) return text(el.getAttribute("aria-label"));
  if (el.labels && el.labels.length) return text([...el.labels].map((l) => l.textContent).join(" "));
  if (el.tagName === "IMG") return text(el.getAttribute("alt"));
  const own = text(el.textContent) || [...el.querySelectorAll("img[alt], svg[aria-label]")].map((i) => i.getAttribute("alt") || i.getAttribute("aria-label")).join(" ");
  if (own && !["INPUT", "SELECT", "TEXTAREA"].includes(el.tagName)) return text(own);
  return text(el.getAttribute("title") || el.getAttribute("data-tip") || el.getAttribute("placeholder"));
};
window.__focusables = function (root) {
  const sel = 'a[href], button, input, select, textarea, [tabindex], [contenteditable="true"]';
  return [...(root || document).querySelectorAll(sel)].filter((el) =>
    !el.disabled && el.getAttribute("tabindex") !== "-1" && el.getClientRects().length > 0 && !el.closest("[inert]"));
};
`;

export async function install(app) {
  await app.exec(accessibleNameScript);
}

// The focusable elements without a name, and any with a positive tabindex.
export async function unnamed(app, rootSelector = null) {
  return app.exec(`${accessibleNameScript}
    const root = arguments[0] ? document.querySelector(arguments[0]) : document;
    const bad = [];
    for (const el of window.__focusables(root)) {
      const name = window.__accessibleName(el);
      const tab = Number(el.getAttribute("tabindex") || 0);
      if (!name || tab > 0) bad.push(el.outerHTML.slice(0, 160));
    }
    return bad;`, rootSelector);
}
