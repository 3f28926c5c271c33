#!/usr/bin/python3
"""Draws the page's background picture: a dark abstract gradient, 2790 x 1504, as a baseline JPEG.

Run with Debian's python3-pil and python3-numpy; the result is committed as client-zq/src/ui/background.jpg
and built into the program. The drawing is fixed (seeded), so a second run gives the same picture.

    make-background.py [OUT]
"""
import sys

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 2790, 1504


def draw() -> Image.Image:
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    u, v = x / WIDTH, y / HEIGHT
    # Base: deep blue-black at the top left to a violet-black at the bottom right.
    t = np.clip(0.6 * u + 0.4 * v, 0.0, 1.0)[..., None]
    base = (1 - t) * np.array([8, 11, 20], np.float32) + t * np.array([17, 9, 26], np.float32)
    # Soft glows: (centre x, centre y, radius x, radius y, colour, strength).
    glows = [
        (0.18, 0.30, 0.42, 0.55, (24, 70, 120), 0.55),
        (0.78, 0.72, 0.38, 0.50, (90, 36, 120), 0.50),
        (0.55, 0.05, 0.30, 0.25, (20, 90, 96), 0.30),
        (0.95, 0.15, 0.22, 0.30, (110, 70, 30), 0.18),
    ]
    img = base
    for cx, cy, rx, ry, colour, strength in glows:
        d = ((u - cx) / rx) ** 2 + ((v - cy) / ry) ** 2
        w = (strength * np.exp(-2.2 * d))[..., None]
        img = img + w * np.array(colour, np.float32)
    # A faint diagonal sweep of light.
    band = np.exp(-(((u - 0.9 * v) - 0.25) / 0.08) ** 2)[..., None]
    img = img + 0.10 * band * np.array([60, 80, 110], np.float32)
    # Vignette toward the edges.
    r2 = ((u - 0.5) / 0.75) ** 2 + ((v - 0.5) / 0.75) ** 2
    img = img * np.clip(1.0 - 0.35 * r2, 0.0, 1.0)[..., None]
    # A little fixed grain, so the dark steps do not band.
    grain = np.random.default_rng(1504).normal(0.0, 0.8, (HEIGHT, WIDTH, 1)).astype(np.float32)
    img = np.clip(img + grain, 0, 255).astype(np.uint8)
    return Image.fromarray(img, "RGB")


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else "background.jpg"
    draw().save(out, "JPEG", quality=82, progressive=False, optimize=True, subsampling="4:2:0")


if __name__ == "__main__":
    main()
