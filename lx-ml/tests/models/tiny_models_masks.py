"""Tiny graphs of the mask and enhancement models, each with a formula the
tests check by hand: segmenters (scores and ids), clothing parsers, depth
models, identity denoisers, a raw-denoise network, MI-GAN-like inpainters and
upscalers."""

import numpy as np

from tiny_models import graph, h, model, T


def const(name, values, dtype=np.float32):
    a = np.asarray(values, dtype=dtype)
    kind = {np.float32: T.FLOAT, np.int64: T.INT64, np.uint8: T.UINT8}[dtype]
    return h.make_tensor(name, kind, list(a.shape), a.flatten().tolist())


def value(name, kind, shape):
    return h.make_tensor_value_info(name, kind, shape)


# ---- segmentation: pixel_values (1, 3, 512, 512) ----------------------------
#
# Scores: a 1 x 1 convolution copies the three normalised channels into
# classes 0, 1, 2 (red, green, blue), averaged over 4 x 4 cells: a (1, 3,
# 128, 128) output. A pure blue picture is class 2 (sky), pure red class 0.


@graph("segmenter_scores.onnx")
def segmenter_scores():
    w = np.eye(3, dtype=np.float32).reshape(3, 3, 1, 1)
    return model(
        [h.make_node("Conv", ["pixel_values", "w"], ["scores"]),
         h.make_node("AveragePool", ["scores"], ["logits"], kernel_shape=[4, 4], strides=[4, 4])],
        [value("pixel_values", T.FLOAT, [1, 3, 512, 512])],
        [value("logits", T.FLOAT, [1, 3, 128, 128])],
        [const("w", w)],
    )


def ids_graph(ids, shape):
    """A constant id map whatever the input (it only feeds a term times 0)."""
    return model(
        [h.make_node("ReduceMean", ["pixel_values"], ["m"], keepdims=0),
         h.make_node("Mul", ["m", "zero"], ["z"]),
         h.make_node("Add", ["ids", "z"], ["labels"])],
        [value("pixel_values", T.FLOAT, [1, 3, 512, 512])],
        [value("labels", T.FLOAT, shape)],
        [const("ids", np.asarray(ids, dtype=np.float32).reshape(shape)), const("zero", 0.0)],
    )


@graph("segmenter_ids.onnx")
def segmenter_ids():
    """(1, 2, 2) ids: -3.2, 2.5 / 70000, 149 (quadrants 0, 3, 65535, 149)."""
    return ids_graph([-3.2, 2.5, 70000.0, 149.0], [1, 2, 2])


@graph("segmenter_two_outputs.onnx")
def segmenter_two_outputs():
    return model(
        [h.make_node("Identity", ["pixel_values"], ["a"]), h.make_node("Identity", ["pixel_values"], ["b"])],
        [value("pixel_values", T.FLOAT, [1, 3, 512, 512])],
        [value("a", T.FLOAT, [1, 3, 512, 512]), value("b", T.FLOAT, [1, 3, 512, 512])],
    )


# ---- clothing: pixel_values (1, 3, 448, 448) -> clothing (1, 1, 112, 112),
# kinds (1, K, 112, 112) -----------------------------------------------------
#
# Two 1 x 1 convolutions on the normalised channels, averaged over 4 x 4:
# clothing = R; kinds: 0 -> 0, 1 (tops) -> R, 7 (bags) -> B - 1, every other
# kind -> -10. Red is tops, blue is bags (its clothing logit is negative),
# black is no garment.


def clothing_graph(kinds):
    wc = np.zeros((1, 3, 1, 1), dtype=np.float32)
    wc[0, 0] = 1.0
    wk = np.zeros((kinds, 3, 1, 1), dtype=np.float32)
    bk = np.full(kinds, -10.0, dtype=np.float32)
    bk[0] = 0.0
    wk[1, 0] = 1.0
    bk[1] = 0.0
    wk[7, 2] = 1.0
    bk[7] = -1.0
    return model(
        [h.make_node("Conv", ["pixel_values", "wc"], ["c"]),
         h.make_node("AveragePool", ["c"], ["clothing"], kernel_shape=[4, 4], strides=[4, 4]),
         h.make_node("Conv", ["pixel_values", "wk", "bk"], ["k"]),
         h.make_node("AveragePool", ["k"], ["kinds"], kernel_shape=[4, 4], strides=[4, 4])],
        [value("pixel_values", T.FLOAT, [1, 3, 448, 448])],
        [value("clothing", T.FLOAT, [1, 1, 112, 112]), value("kinds", T.FLOAT, [1, kinds, 112, 112])],
        [const("wc", wc), const("wk", wk), const("bk", bk)],
    )


@graph("clothing.onnx")
def clothing():
    return clothing_graph(10)


@graph("clothing_nine_kinds.onnx")
def clothing_nine_kinds():
    return clothing_graph(9)


# ---- depth: pixel_values (1, 3, h, w) -> the channel mean (1, h, w) ----------


@graph("depth.onnx")
def depth():
    return model(
        [h.make_node("ReduceMean", ["pixel_values"], ["depth"], axes=[1], keepdims=0)],
        [value("pixel_values", T.FLOAT, [1, 3, "h", "w"])],
        [value("depth", T.FLOAT, [1, "h", "w"])],
    )


# ---- learned denoisers: identities ------------------------------------------


@graph("denoise_rgb.onnx")
def denoise_rgb():
    """Three planes of any size, given back."""
    return model(
        [h.make_node("Identity", ["input"], ["output"])],
        [value("input", T.FLOAT, [1, 3, "h", "w"])],
        [value("output", T.FLOAT, [1, 3, "h", "w"])],
    )


@graph("denoise_fixed_64.onnx")
def denoise_fixed_64():
    """Three planes of exactly 64 x 64, given back."""
    return model(
        [h.make_node("Identity", ["input"], ["output"])],
        [value("input", T.FLOAT, [1, 3, 64, 64])],
        [value("output", T.FLOAT, [1, 3, 64, 64])],
    )


@graph("denoise_sigma.onnx")
def denoise_sigma():
    """Four planes; answers RGB and noise planes 0, 1 and 3: the noise level shows in blue."""
    return model(
        [h.make_node("Gather", ["input", "planes"], ["output"], axis=1)],
        [value("input", T.FLOAT, [1, 4, "h", "w"])],
        [value("output", T.FLOAT, [1, 3, "h", "w"])],
        [const("planes", [0, 1, 3], np.int64)],
    )


@graph("denoise_cropping.onnx")
def denoise_cropping():
    """Three planes answered one row and one column short."""
    return model(
        [h.make_node("Slice", ["input", "starts", "ends", "axes"], ["output"])],
        [value("input", T.FLOAT, [1, 3, "h", "w"])],
        [value("output", T.FLOAT, [1, 3, "h1", "w1"])],
        [const("starts", [1, 1], np.int64), const("ends", [1 << 30, 1 << 30], np.int64),
         const("axes", [2, 3], np.int64)],
    )


@graph("denoise_padding.onnx")
def denoise_padding():
    """Three planes answered with two more rows and columns at the bottom right."""
    return model(
        [h.make_node("Pad", ["input", "pads"], ["output"], mode="constant")],
        [value("input", T.FLOAT, [1, 3, "h", "w"])],
        [value("output", T.FLOAT, [1, 3, "h2", "w2"])],
        [const("pads", [0, 0, 0, 0, 0, 0, 2, 2], np.int64)],
    )


@graph("denoise_only_128.onnx")
def denoise_only_128():
    """Three planes of any declared size that only run at 128 x 128."""
    return model(
        [h.make_node("Reshape", ["input", "shape"], ["output"])],
        [value("input", T.FLOAT, [1, 3, "h", "w"])],
        [value("output", T.FLOAT, [1, 3, 128, 128])],
        [const("shape", [1, 3, 128, 128], np.int64)],
    )


@graph("denoise_five_planes.onnx")
def denoise_five_planes():
    return model(
        [h.make_node("Slice", ["input", "starts", "ends", "axes"], ["output"])],
        [value("input", T.FLOAT, [1, 5, "h", "w"])],
        [value("output", T.FLOAT, [1, 3, "h", "w"])],
        [const("starts", [0], np.int64), const("ends", [3], np.int64), const("axes", [1], np.int64)],
    )


# ---- the raw-denoise network: image (1, 4, h, w) and sigma (1, 1, 1, 1) -----


@graph("yond_identity.onnx")
def yond_identity():
    """The image given back; the noise level only feeds a term times 0."""
    return model(
        [h.make_node("Mul", ["sigma", "zero"], ["z"]), h.make_node("Add", ["image", "z"], ["denoised"])],
        [value("image", T.FLOAT, [1, 4, "h", "w"]), value("sigma", T.FLOAT, [1, 1, 1, 1])],
        [value("denoised", T.FLOAT, [1, 4, "h", "w"])],
        [const("zero", 0.0)],
    )


@graph("yond_sigma.onnx")
def yond_sigma():
    """Every output value is the noise level."""
    return model(
        [h.make_node("Mul", ["image", "zero"], ["z"]), h.make_node("Add", ["z", "sigma"], ["denoised"])],
        [value("image", T.FLOAT, [1, 4, "h", "w"]), value("sigma", T.FLOAT, [1, 1, 1, 1])],
        [value("denoised", T.FLOAT, [1, 4, "h", "w"])],
        [const("zero", 0.0)],
    )


@graph("yond_no_sigma.onnx")
def yond_no_sigma():
    return model(
        [h.make_node("Identity", ["image"], ["denoised"])],
        [value("image", T.FLOAT, [1, 4, "h", "w"])],
        [value("denoised", T.FLOAT, [1, 4, "h", "w"])],
    )


# ---- MI-GAN, the pipeline export: uint8 image (1, 3, h, w), mask (1, 1, h, w)


@graph("migan.onnx")
def migan():
    """The image where the mask is 255 (known), 0 where it is 0 (the hole)."""
    return model(
        [h.make_node("Min", ["image", "mask"], ["result"])],
        [value("image", T.UINT8, [1, 3, "h", "w"]), value("mask", T.UINT8, [1, 1, "h", "w"])],
        [value("result", T.UINT8, [1, 3, "h", "w"])],
    )


@graph("migan_float.onnx")
def migan_float():
    """The bare generator's float inputs, which the loader refuses."""
    return model(
        [h.make_node("Mul", ["image", "mask"], ["result"])],
        [value("image", T.FLOAT, [1, 3, "h", "w"]), value("mask", T.FLOAT, [1, 1, "h", "w"])],
        [value("result", T.FLOAT, [1, 3, "h", "w"])],
    )


@graph("migan_transposed.onnx")
def migan_transposed():
    """Answers the window with height and width swapped."""
    return model(
        [h.make_node("Min", ["image", "mask"], ["m"]), h.make_node("Transpose", ["m"], ["result"], perm=[0, 1, 3, 2])],
        [value("image", T.UINT8, [1, 3, "h", "w"]), value("mask", T.UINT8, [1, 1, "h", "w"])],
        [value("result", T.UINT8, [1, 3, "w", "h"])],
    )


# ---- upscalers ----------------------------------------------------------------


def nearest(scales, shape_in, shape_out):
    return model(
        [h.make_node("Resize", ["input", "", "scales"], ["output"], mode="nearest")],
        [value("input", T.FLOAT, shape_in)],
        [value("output", T.FLOAT, shape_out)],
        [const("scales", scales)],
    )


@graph("upscale_nearest_x2.onnx")
def upscale_nearest_x2():
    """Every pixel doubled both ways, any size (tile 256)."""
    return nearest([1.0, 1.0, 2.0, 2.0], [1, 3, "h", "w"], [1, 3, "h2", "w2"])


@graph("upscale_fixed_16.onnx")
def upscale_fixed_16():
    """Fixed 16 x 16 input, doubled: tile 16, scale 2."""
    return nearest([1.0, 1.0, 2.0, 2.0], [1, 3, 16, 16], [1, 3, 32, 32])


@graph("upscale_fixed_16x8.onnx")
def upscale_fixed_16x8():
    """A fixed input that is not square: the tile falls back to 256, which the graph cannot take."""
    return nearest([1.0, 1.0, 2.0, 2.0], [1, 3, 16, 8], [1, 3, 32, 16])


@graph("upscale_wrong_count.onnx")
def upscale_wrong_count():
    """Fixed 16 x 16 input doubled in height only: 1536 values, no square."""
    return nearest([1.0, 1.0, 2.0, 1.0], [1, 3, 16, 16], [1, 3, 32, 16])


# ---- graphs that declare no output ----------------------------------------------


def no_output():
    return model(
        [h.make_node("ReduceMean", ["pixel_values"], ["unused"], keepdims=0)],
        [value("pixel_values", T.FLOAT, [1, 3, "h", "w"])],
        [],
    )


@graph("depth_no_output.onnx")
def depth_no_output():
    return no_output()


@graph("upscale_no_output.onnx")
def upscale_no_output():
    return no_output()
