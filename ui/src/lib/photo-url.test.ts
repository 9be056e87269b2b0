import { afterEach, describe, expect, it } from "vitest";
import {
  baseUrl, cameraUrl, garmentUrl, labelsUrl, layerMaskUrl, maskUrl, midUrl, previewUrl, proxyUrl, renderUrl, setActiveLibrary,
  thumbUrl, workingUrl, workUrl,
} from "./photo-url";

afterEach(() => setActiveLibrary(""));

const builders = () => [
  thumbUrl(12), midUrl(12), proxyUrl(12), previewUrl(12, 3), previewUrl(12, 3, true, 640), baseUrl(12, 5), cameraUrl(12, 5),
  maskUrl(12, [1, 4], [7], 2), maskUrl(12, [], [], 2, { near: 1.5, far: -2.5 }), layerMaskUrl(12, 5, 1),
  layerMaskUrl(12, 5, 1, { near: 10.4, far: 80.6 }), labelsUrl(12, 9), garmentUrl(12, "jackets", 1),
  garmentUrl(12, "capes", 1), workUrl(12, 2), renderUrl(12, 4, 1023.5), renderUrl(12, 4, 800, true, "ahead"),
  workingUrl(12, 6, '{"ev":0.5,"crop":null}', true, 1024),
];

describe("photo URLs", () => {
  it("carry no library before the first list of libraries", () => {
    expect(builders()).toEqual([
      "photo://thumb/12", "photo://mid/12", "photo://proxy/12", "photo://preview/12?v=3",
      "photo://preview/12?v=3&clip=1&px=640", "photo://preview/12?base=1&v=5", "photo://preview/12?base=camera&v=5", "photo://mask/12?classes=1,4&painted=7&v=2",
      "photo://mask/12?classes=&painted=&depth=2,-3&v=2", "photo://mask/12?layer=5&v=1",
      "photo://mask/12?layer=5&depth=10,81&v=1", "photo://labels/12?v=9", "photo://garment/12?kind=2&v=1",
      "photo://garment/12?kind=0&v=1", "photo://work/12?v=2", "photo://render/12?v=4&px=1024",
      "photo://render/12?v=4&px=800&clip=1&viewer=ahead",
      "photo://preview/12?v=6&clip=1&px=1024&edit=%7B%22ev%22%3A0.5%2C%22crop%22%3Anull%7D",
    ]);
  });

  it("carry the library first on the cached routes and last on the others, encoded", () => {
    setActiveLibrary("trip & co");
    const lib = "lib=trip%20%26%20co";
    const urls = builders();
    expect(urls.slice(0, 3)).toEqual([`photo://thumb/12?${lib}`, `photo://mid/12?${lib}`, `photo://proxy/12?${lib}`]);
    for (const u of urls.slice(3)) expect(u.endsWith(`&${lib}`) || u.endsWith(`?${lib}`), u).toBe(true);
    expect(previewUrl(12, 3)).toBe(`photo://preview/12?v=3&${lib}`);
  });

  it("ask for a tile's picture at its size in whole pixels after the library, and for the file's own size without one", () => {
    setActiveLibrary("default");
    expect([thumbUrl(12, 171.6), midUrl(12, 336), thumbUrl(12, 0), midUrl(12)]).toEqual([
      "photo://thumb/12?lib=default&px=172", "photo://mid/12?lib=default&px=336", "photo://thumb/12?lib=default", "photo://mid/12?lib=default",
    ]);
  });
});
