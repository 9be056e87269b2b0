"""Tiny graphs of the photo analyser's models, each with a formula the
tests check by hand: CLIP-like embedders, DINOv2-like structure graphs, a
YuNet-like face detector with constant outputs, and face-mesh and
blendshape graphs with constant landmarks and scores."""

import numpy as np

from tiny_models import graph, h, model, T

# ---- CLIP: pixel_values (1, 3, 224, 224) -> a 512-value embedding -----------
#
# The embedding is W^T m, m the three channel means of the normalised view
# and W[c][j] = 1 for j % 3 == c, else 0: every value is the mean of one
# channel. A uniform frame thus gives the same vector for every view.


def clip_like(outputs, negated=()):
    w = np.zeros((3, 512), dtype=np.float32)
    for j in range(512):
        w[j % 3, j] = 1.0
    nodes = [
        h.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0),
        h.make_node("MatMul", ["means", "w"], ["embeds"]),
    ]
    outs = []
    for name in outputs:
        nodes.append(h.make_node("Neg" if name in negated else "Identity", ["embeds"], [name]))
        outs.append(h.make_tensor_value_info(name, T.FLOAT, [1, 512]))
    return model(
        nodes,
        [h.make_tensor_value_info("pixel_values", T.FLOAT, [1, 3, 224, 224])],
        outs,
        [h.make_tensor("w", T.FLOAT, [3, 512], w.flatten().tolist())],
    )


@graph("clip_image_embeds.onnx")
def clip_image_embeds():
    """Both outputs, pooler_output negated: the embedder must read image_embeds."""
    return clip_like(["image_embeds", "pooler_output"], negated=["pooler_output"])


@graph("clip_pooler_only.onnx")
def clip_pooler_only():
    return clip_like(["pooler_output"])


@graph("clip_no_embedding.onnx")
def clip_no_embedding():
    return clip_like(["features"])
