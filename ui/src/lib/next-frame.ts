// Work asked for any number of times within a frame, done once at the
// start of the next: for observers whose callbacks would otherwise lay the
// page out again in the middle of their own delivery.
export interface NextFrame {
  soon(): void;
  cancel(): void;
}

export function inNextFrame(run: () => void): NextFrame {
  let frame = 0;
  return {
    soon() {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        run();
      });
    },
    cancel() {
      cancelAnimationFrame(frame);
      frame = 0;
    },
  };
}
