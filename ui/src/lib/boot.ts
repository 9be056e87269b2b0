// The start-up curtain of index.html, taken down once the first loads
// settled: faded out, then removed.

export const curtainFadeMs = 260;

export function finishBoot(): void {
  const boot = document.getElementById("boot");
  if (!boot || boot.classList.contains("done")) return;
  boot.classList.add("done");
  setTimeout(() => boot.remove(), curtainFadeMs);
}
