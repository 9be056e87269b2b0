#!/usr/bin/python3
"""Reference values of the model-free measures, worked out from their
definitions with numpy, apart from the C++ code.

The analyser tests pin the numbers this prints for a few small synthetic
frames (no side above 256 pixels, so no resampling is involved and every
value is exact up to float rounding). Run it by hand after changing a
frame or a definition; CI does not run it.
"""
import math
import numpy as np

f32 = np.float32


def hash32(v):
    v &= 0xFFFFFFFF
    v ^= v >> 16
    v = (v * 0x7FEB352D) & 0xFFFFFFFF
    v ^= v >> 15
    v = (v * 0x846CA68B) & 0xFFFFFFFF
    v ^= v >> 16
    return v


def pattern(w, h):
    """Red ramps across, green down, blue hashed noise; a white block and a
    black corner so both clip measures see something."""
    img = np.zeros((h, w, 3), dtype=np.uint8)
    for y in range(h):
        for x in range(w):
            r = x * 255 // (w - 1)
            g = y * 255 // (h - 1)
            b = hash32(y * 92821 + x * 68917 + 7) >> 24
            if 10 <= x < 20 and 8 <= y < 16:
                r = g = b = 255
            if x < 6 and y >= h - 6:
                r = g = b = 0
            img[y, x] = (r, g, b)
    return img


def stripes(w, h, horizontal):
    img = np.zeros((h, w, 3), dtype=np.uint8)
    for y in range(h):
        for x in range(w):
            t = y if horizontal else x
            v = 20 if t % 8 < 4 else 230
            img[y, x] = (v, v, v)
    return img


def luma(img):
    r = img[..., 0].astype(f32)
    g = img[..., 1].astype(f32)
    b = img[..., 2].astype(f32)
    return (f32(0.2126) * r + f32(0.7152) * g) + f32(0.0722) * b


def srgb_linear(c):
    c = c.astype(f32) / f32(255)
    return np.where(c <= f32(0.04045), c / f32(12.92), ((c + f32(0.055)) / f32(1.055)) ** f32(2.4)).astype(f32)


def lab(img):
    r, g, b = (srgb_linear(img[..., i]) for i in range(3))
    X = (f32(0.4124) * r + f32(0.3576) * g + f32(0.1805) * b) / f32(0.9505)
    Y = f32(0.2126) * r + f32(0.7152) * g + f32(0.0722) * b
    Z = (f32(0.0193) * r + f32(0.1192) * g + f32(0.9505) * b) / f32(1.089)

    def f(t):
        return np.where(t > f32(0.008856), np.cbrt(t), f32(7.787) * t + f32(0.13793103)).astype(f32)

    fx, fy, fz = f(X), f(Y), f(Z)
    return np.stack([f32(116) * fy - f32(16), f32(500) * (fx - fy), f32(200) * (fy - fz)], axis=-1)


def saliency(img):
    h, w = img.shape[:2]
    L = lab(img).astype(np.float64)
    mean = L.reshape(-1, 3).mean(axis=0)
    out = np.zeros((h, w))
    for y in range(h):
        for x in range(w):
            s = np.zeros(3)
            for dy in range(-2, 3):
                for dx in range(-2, 3):
                    yy = min(max(y + dy, 0), h - 1)
                    xx = min(max(x + dx, 0), w - 1)
                    s += L[yy, xx]
            out[y, x] = math.sqrt(((s / 25 - mean) ** 2).sum())
    peak = out.max()
    if peak > 1e-6:
        out /= peak
    return out


def lap_var(lum, xs, ys):
    vals = []
    for y in ys:
        for x in xs:
            l = lum[y, x - 1] + lum[y, x + 1] + lum[y - 1, x] + lum[y + 1, x] - f32(4) * lum[y, x]
            vals.append(float(l))
    n = len(vals)
    if n == 0:
        return 0.0, 0
    m = sum(vals) / n
    return max(sum(v * v for v in vals) / n - m * m, 0.0), n


def rnd(v):  # half away from zero
    return math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)


def quality(img, faces):
    h, w = img.shape[:2]
    q = dict(subject_sharpness=0.0, resolved_detail=0.0, focus_on_subject=1.0, clipped_highlights=0.0,
             clipped_shadows=0.0, tonal_range=0.0, median_luma=0.0, colorfulness=0.0, subject_x=0.5,
             subject_y=0.5, edge_contact=0.0, blur_direction=0.0, tilt_deg=0.0, tilt_confidence=0.0,
             subject_scale=0.0, face_count=0, face_area=0.0, face_focus=0.0)
    if w < 16 or h < 16:
        return q
    assert max(w, h) <= 256
    W, H = w, h
    sub = saliency(img)
    big = None
    for f in faces:
        if big is None or max(f[2] * f[3], 0) >= max(big[2] * big[3], 0):
            big = f
    if big is not None:
        x, y, bw, bh = big
        x0 = min(max(rnd(x * W), 0), W); y0 = min(max(rnd(y * H), 0), H)
        x1 = min(max(rnd((x + bw) * W), 0), W); y1 = min(max(rnd((y + bh) * H), 0), H)
        if x1 > x0 and y1 > y0:
            hx = (x1 - x0) / 2; hy = (y1 - y0) / 2
            cx = x0 + hx; cy = y0 + hy
            rx = max(hx, 1); ry = max(hy, 1)
            for py in range(H):
                for px in range(W):
                    d = math.sqrt(((px + 0.5 - cx) / rx) ** 2 + ((py + 0.5 - cy) / ry) ** 2)
                    sub[py, px] = min(max(1 - d, 0), 1)
    m = max(rnd(min(W, H) * 0.06), 1)
    total = sub.sum()
    band = sum(sub[y, x] for y in range(H) for x in range(W) if x < m or x >= W - m or y < m or y >= H - m)
    if total > 1e-6:
        q['edge_contact'] = band / total
        q['subject_x'] = (sub * np.arange(W)[None, :]).sum() / total / W
        q['subject_y'] = (sub * np.arange(H)[:, None]).sum() / total / H
    lum = luma(img)
    tmean = 0.0
    if W >= 36 and H >= 36:
        cw, ch = W // 12, H // 12
        A = B = C = D = E = 0.0
        K = 0
        for r in range(12):
            for c in range(12):
                xs = range(c * cw + 1, min(c * cw + cw, W - 1))
                ys = range(r * ch + 1, min(r * ch + ch, H - 1))
                lv, n = lap_var(lum, xs, ys)
                if n < 4:
                    continue
                vals = [float(lum[y, x]) for y in ys for x in xs]
                mu = sum(vals) / n
                sigma = math.sqrt(max(sum(float(f32(v) * f32(v)) for v in vals) / n - mu * mu, 0))
                mw = sum(sub[y, x] for y in ys for x in xs) / n
                A += mw * lv; B += mw
                if sigma >= 3:
                    C += mw * lv; D += lv; E += mw; K += 1
        q['subject_sharpness'] = A / B if B > 1e-9 else 0.0
        if K > 0 and E > 1e-9:
            tmean = D / K
            if tmean > 1e-9:
                q['focus_on_subject'] = (C / E) / tmean
    full = luma(img)
    N = w * h
    q['clipped_highlights'] = float((full >= 254).sum()) / N
    q['clipped_shadows'] = float(((img[..., 0] < 2) & (img[..., 1] < 2) & (img[..., 2] < 2)).sum()) / N
    hist = np.zeros(256, dtype=np.int64)
    for v in full.ravel():
        hist[min(max(rnd(float(v)), 0), 255)] += 1

    def pct(qq):
        target = math.trunc(N * qq)
        cum = 0
        for b in range(256):
            cum += hist[b]
            if cum >= target:
                return b / 255
        return 1.0

    q['tonal_range'] = max(pct(0.99) - pct(0.01), 0)
    q['median_luma'] = pct(0.5)
    if W > 7 and H > 7:
        sxx = syy = sxy = 0.0
        bins = [0.0] * 180
        p = lum
        for y in range(1, H - 1):
            for x in range(1, W - 1):
                gx = (p[y - 1, x + 1] + f32(2) * p[y, x + 1] + p[y + 1, x + 1]) - (p[y - 1, x - 1] + f32(2) * p[y, x - 1] + p[y + 1, x - 1])
                gy = (p[y + 1, x - 1] + f32(2) * p[y + 1, x] + p[y + 1, x + 1]) - (p[y - 1, x - 1] + f32(2) * p[y - 1, x] + p[y - 1, x + 1])
                sxx += float(gx) ** 2; syy += float(gy) ** 2; sxy += float(gx) * float(gy)
                g = np.sqrt(gx * gx + gy * gy)
                if g >= 24:
                    a = np.arctan2(f32(gy), f32(gx)) * f32(57.29578) + f32(90)
                    while a < 0:
                        a += f32(180)
                    while a >= 180:
                        a -= f32(180)
                    bins[int(a)] += float(g)
        if sxx + syy > 1e-6:
            q['blur_direction'] = math.sqrt(4 * sxy * sxy + (sxx - syy) ** 2) / (sxx + syy)
        P = Q = T = 0.0
        for b in range(180):
            d = b if b <= 90 else b - 180
            T += bins[b]
            if abs(d) < 16:
                P += bins[b]; Q += d * bins[b]
        if T > 1e-6 and P > 1e-6:
            q['tilt_deg'] = Q / P; q['tilt_confidence'] = P / T
    q['subject_scale'] = float((sub >= 0.5).sum()) / (W * H)
    r = img[..., 0].astype(np.float64); g = img[..., 1].astype(np.float64); b = img[..., 2].astype(np.float64)
    rg = r - g; yb = 0.5 * (r + g) - b
    q['colorfulness'] = math.sqrt(rg.var() + yb.var()) + 0.3 * math.sqrt(rg.mean() ** 2 + yb.mean() ** 2)
    q['face_count'] = len(faces)
    if big is not None:
        q['face_area'] = max(big[2] * big[3], 0)
    if faces and tmean > 1e-9:
        ratios = []
        for (x, y, bw, bh) in faces:
            x0 = min(max(rnd(x * W), 0), W - 1); y0 = min(max(rnd(y * H), 0), H - 1)
            x1 = min(max(rnd((x + bw) * W), 0), W); y1 = min(max(rnd((y + bh) * H), 0), H)
            if not (x1 >= x0 + 4 and y1 >= y0 + 4):
                continue
            v, n = lap_var(lum, range(x0 + 1, x1 - 1), range(y0 + 1, y1 - 1))
            if n < 16:
                continue
            ratios.append(v / tmean)
        if ratios:
            q['face_focus'] = min(ratios)
    return q


def sharpness(grey):
    h, w = grey.shape
    if w < 8 or h < 8:
        return 0.0
    tw, th = w >> 2, h >> 2
    best = 0.0
    g = grey.astype(np.int64)
    for ty in range(4):
        for tx in range(4):
            vals = []
            for y in range(ty * th + 1, ty * th + th - 1):
                for x in range(tx * tw + 1, tx * tw + tw - 1):
                    vals.append(g[y, x - 1] + g[y, x + 1] + g[y - 1, x] + g[y + 1, x] - 4 * g[y, x])
            if not vals:
                continue
            n = len(vals)
            m = sum(vals) / n
            best = max(best, max(sum(v * v for v in vals) / n - m * m, 0.0))
    return best


def grey_of(img):
    r = img[..., 0].astype(np.int64); g = img[..., 1].astype(np.int64); b = img[..., 2].astype(np.int64)
    return ((2126 * r + 7152 * g + 722 * b) // 10000).astype(np.uint8)


def fallback(img):
    h, w = img.shape[:2]
    cells = np.zeros((16, 3)); counts = np.zeros(16); bins = np.zeros(16)
    for y in range(h):
        for x in range(w):
            gx = min(4 * x // w, 3); gy = min(4 * y // h, 3)
            cells[gy * 4 + gx] += img[y, x] / 255.0
            counts[gy * 4 + gx] += 1
            R, G, B = (f32(v) for v in img[y, x])
            t = ((f32(0.2126) * R + f32(0.7152) * G) + f32(0.0722) * B) / f32(255) * f32(16)
            bins[min(int(t), 15)] += 1
    v = []
    for i in range(16):
        v += list(cells[i] / counts[i]) if counts[i] else [0.0, 0.0, 0.0]
    v += list(0.5 * bins / (w * h))
    v = np.array(v)
    n = math.sqrt((v * v).sum())
    return v / n if n > 0 else v


def classical_aesthetic(img):
    h, w = img.shape[:2]
    k = max(max(w, h) >> 7, 1)
    s = img[0:h:k, 0:w:k].reshape(-1, 3).astype(np.float64)
    rg = s[:, 0] - s[:, 1]; yb = (s[:, 0] + s[:, 1]) * 0.5 - s[:, 2]
    Y = 0.2126 * s[:, 0] + 0.7152 * s[:, 1] + 0.0722 * s[:, 2]
    C = math.sqrt(rg.var() + yb.var()) + 0.3 * math.sqrt(rg.mean() ** 2 + yb.mean() ** 2)
    return min(max(min(C / 30, 3) + min(Y.std() / 30, 3) + 2, 1), 10)


FIELDS = ['subject_sharpness', 'resolved_detail', 'focus_on_subject', 'clipped_highlights', 'clipped_shadows',
          'tonal_range', 'median_luma', 'colorfulness', 'subject_x', 'subject_y', 'edge_contact', 'blur_direction',
          'tilt_deg', 'tilt_confidence', 'subject_scale', 'face_count', 'face_area', 'face_focus']


def show(name, q):
    print(f'  // {name}')
    print('  {' + ', '.join(f'{q[k]:.9g}' for k in FIELDS) + '},')


if __name__ == '__main__':
    p = pattern(64, 48)
    show('pattern 64x48, no faces', quality(p, []))
    faces = [(0.40, 0.30, 0.30, 0.45), (0.05, 0.05, 0.15, 0.2)]
    show('pattern 64x48, two faces', quality(p, faces))
    show('pattern 200x120, edge face', quality(pattern(200, 120), [(0.8, 0.1, 0.3, 0.5)]))
    show('horizontal stripes 64x64', quality(stripes(64, 64, True), []))
    show('vertical stripes 64x64', quality(stripes(64, 64, False), []))
    print('sharpness pattern 64x48 grey', f'{sharpness(grey_of(p)):.9g}')
    print('sharpness pattern 200x120 grey', f'{sharpness(grey_of(pattern(200, 120))):.9g}')
    print('fallback pattern 64x48', ', '.join(f'{v:.9g}' for v in fallback(p)))
    print('classical aesthetic pattern 64x48', f'{classical_aesthetic(p):.9g}')
    print('classical aesthetic pattern 300x200', f'{classical_aesthetic(pattern(300, 200)):.9g}')
