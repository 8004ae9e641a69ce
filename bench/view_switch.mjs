// Runs in the main window's page: Ctrl+digit into the page's own key handler,
// timed to the next frame with the new view mounted; the first four are
// warm-up.
export async function switch_views() {
  const times = [];
  for (let i = 0; i < 60; i++) {
    const key = ["4", "5", "3", "1"][i % 4];
    const t0 = performance.now();
    window.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, cancelable: true }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    times.push(performance.now() - t0);
  }
  return times.slice(4);
}
