"""Tiny graphs of the photo analyser's models, each with a formula the
tests check by hand: CLIP-like embedders, DINOv2-like structure graphs, a
YuNet-like face detector with constant outputs, and face-mesh and
blendshape graphs with constant landmarks and scores."""

import numpy as np
import onnx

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


def means_times(w, out_name, out_shape):
    """pixel_values (1, 3, 224, 224) -> its channel means (1, 3) times w."""
    return [
        h.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0),
        h.make_node("MatMul", ["means", "w"], [out_name]),
    ], [h.make_tensor("w", T.FLOAT, list(w.shape), w.flatten().tolist())]


def channel_picker(width):
    """W[c][j] = 1 for j % 3 == c: value j of the result is channel j % 3's mean."""
    w = np.zeros((3, width), dtype=np.float32)
    for j in range(width):
        w[j % 3, j] = 1.0
    return w


# ---- DINOv2: the same channel means as a 384-wide token --------------------


def dino_like(output, shape):
    nodes, inits = means_times(channel_picker(384), "token", [1, 384])
    nodes.append(h.make_node("Expand", ["token", "shape"], [output]))
    inits.append(h.make_tensor("shape", T.INT64, [len(shape)], shape))
    return model(nodes, [h.make_tensor_value_info("pixel_values", T.FLOAT, [1, 3, 224, 224])],
                 [h.make_tensor_value_info(output, T.FLOAT, shape)], inits)


@graph("dino_tokens.onnx")
def dino_tokens():
    """last_hidden_state (1, 257, 384): every token (the first among them) is the means."""
    return dino_like("last_hidden_state", [1, 257, 384])


@graph("dino_pooled.onnx")
def dino_pooled():
    """pooler_output (1, 384)."""
    return dino_like("pooler_output", [1, 384])


@graph("dino_batch_of_two.onnx")
def dino_batch_of_two():
    """pooler_output (2, 384): a shape the embedder refuses."""
    return dino_like("pooler_output", [2, 384])


@graph("dino_unreadable.onnx")
def dino_unreadable():
    """Two outputs, neither named as the embedder expects."""
    nodes, inits = means_times(channel_picker(384), "a", [1, 384])
    nodes.append(h.make_node("Identity", ["a"], ["b"]))
    return model(nodes, [h.make_tensor_value_info("pixel_values", T.FLOAT, [1, 3, 224, 224])],
                 [h.make_tensor_value_info("a", T.FLOAT, [1, 384]), h.make_tensor_value_info("b", T.FLOAT, [1, 384])],
                 inits)


# ---- YuNet: constant outputs ------------------------------------------------
#
# On a 640 x 640 picture (scale 1, no padding) the outputs hold:
# - stride 16, cell 618 (row 15, column 18): score sqrt(0.9 x 0.9) = 0.9, box
#   centre (296, 248), 128 x 160, so x 0.3625, y 0.2625, w 0.2, h 0.25; eyes
#   at (264, 232) and (312, 232), that is (0.4125, 0.3625) and (0.4875, 0.3625);
# - stride 8, cell 2517 (row 31, column 37): the same box with score 0.7,
#   suppressed by the first;
# - stride 32, cell 63 (row 3, column 3): score 0.8, box centre (112, 112),
#   64 x 64: x 0.125, y 0.125, w 0.1, h 0.1; no landmarks.
# Every other cell scores 0. The input only feeds a term multiplied by 0.

STRIDES = (8, 16, 32)


def yunet_values():
    cells = {s: (640 // s) ** 2 for s in STRIDES}
    cls = {s: np.zeros(cells[s], dtype=np.float32) for s in STRIDES}
    obj = {s: np.zeros(cells[s], dtype=np.float32) for s in STRIDES}
    bbox = {s: np.zeros((cells[s], 4), dtype=np.float32) for s in STRIDES}
    kps = {s: np.zeros((cells[s], 10), dtype=np.float32) for s in STRIDES}
    cls[16][618] = obj[16][618] = 0.9
    bbox[16][618] = [0.5, 0.5, np.log(8.0), np.log(10.0)]
    kps[16][618][:4] = [-1.5, -0.5, 1.5, -0.5]
    cls[8][2517] = obj[8][2517] = 0.7
    bbox[8][2517] = [0.0, 0.0, np.log(16.0), np.log(20.0)]
    cls[32][63] = obj[32][63] = 0.8
    bbox[32][63] = [0.5, 0.5, np.log(2.0), np.log(2.0)]
    return cls, obj, bbox, kps


def yunet_like(side=640, drop=(), short_cls32=False, landmarks=True):
    cls, obj, bbox, kps = yunet_values()
    if short_cls32:
        cls[32] = cls[32][:399]
    nodes = [
        h.make_node("ReduceMean", ["input"], ["mean"], keepdims=0),
        h.make_node("Mul", ["mean", "zero"], ["nothing"]),
    ]
    inits = [h.make_tensor("zero", T.FLOAT, [], [0.0])]
    outputs = []

    def emit(name, values, width):
        if name in drop:
            return
        flat = values.reshape(-1)
        n = flat.size // width
        inits.append(h.make_tensor(name + "_c", T.FLOAT, [1, n, width], flat.tolist()))
        nodes.append(h.make_node("Add", [name + "_c", "nothing"], [name]))
        outputs.append(h.make_tensor_value_info(name, T.FLOAT, [1, n, width]))

    for s in STRIDES:
        emit(f"cls_{s}", cls[s], 1)
        emit(f"obj_{s}", obj[s], 1)
        emit(f"bbox_{s}", bbox[s], 4)
        if landmarks:
            emit(f"kps_{s}", kps[s], 10)
    dims = [1, 3, side, side] if side else [1, 3, "height", "width"]
    return model(nodes, [h.make_tensor_value_info("input", T.FLOAT, dims)], outputs, inits)


@graph("yunet.onnx")
def yunet():
    return yunet_like()


@graph("yunet_free_size.onnx")
def yunet_free_size():
    """The same with a free input size."""
    return yunet_like(side=None)


@graph("yunet_320.onnx")
def yunet_320():
    """A graph fixed at 320 x 320: refused."""
    return yunet_like(side=320)


@graph("yunet_no_bbox16.onnx")
def yunet_no_bbox16():
    return yunet_like(drop=("bbox_16",))


@graph("yunet_short_cls32.onnx")
def yunet_short_cls32():
    """cls_32 holds 399 values: stride 32 is skipped with a warning."""
    return yunet_like(short_cls32=True)


@graph("yunet_no_kps.onnx")
def yunet_no_kps():
    return yunet_like(landmarks=False)


# ---- face mesh and blendshapes: constant landmarks and scores -------------
#
# The mesh puts every landmark at the crop's centre (128, 128) except the
# eyes: first eye corners 33 (100, 120) and 133 (120, 120), lids 159
# (110, 116) and 145 (110, 124): gap 8 over width 20; second eye corners 263
# (156, 120) and 362 (136, 120), lids 386 (146, 118) and 374 (146, 122): gap
# 4 over width 20. The opening is thus (0.4 + 0.2) / 2 = 0.3 wherever the
# crop lies. The blendshapes score 0.2 and 0.6 for the two blinks: 0.4.

MESH_POINTS = {33: (100, 120), 133: (120, 120), 159: (110, 116), 145: (110, 124),
               263: (156, 120), 362: (136, 120), 386: (146, 118), 374: (146, 122)}


def mesh_like(presence_logit, outputs=2):
    marks = np.full((478, 3), 128.0, dtype=np.float32)
    marks[:, 2] = 0.0
    for i, (x, y) in MESH_POINTS.items():
        marks[i, :2] = (x, y)
    nodes = [
        h.make_node("ReduceMean", ["input_12"], ["mean"], keepdims=0),
        h.make_node("Mul", ["mean", "zero"], ["nothing"]),
        h.make_node("Add", ["marks", "nothing"], ["Identity"]),
    ]
    inits = [h.make_tensor("zero", T.FLOAT, [], [0.0]),
             h.make_tensor("marks", T.FLOAT, [1, 1, 1, 1434], marks.flatten().tolist())]
    outs = [h.make_tensor_value_info("Identity", T.FLOAT, [1, 1, 1, 1434])]
    if outputs > 1:
        nodes.append(h.make_node("Add", ["logit", "nothing"], ["Identity_1"]))
        inits.append(h.make_tensor("logit", T.FLOAT, [1, 1, 1, 1], [presence_logit]))
        outs.append(h.make_tensor_value_info("Identity_1", T.FLOAT, [1, 1, 1, 1]))
    return model(nodes, [h.make_tensor_value_info("input_12", T.FLOAT, [1, 256, 256, 3])], outs, inits)


@graph("face_mesh.onnx")
def face_mesh():
    """Presence logit 0: exactly 0.5, which is read."""
    return mesh_like(0.0)


@graph("face_mesh_presence_049.onnx")
def face_mesh_presence_049():
    """Presence 0.49: not a face."""
    return mesh_like(float(np.log(0.49 / 0.51)))


@graph("face_mesh_one_output.onnx")
def face_mesh_one_output():
    return mesh_like(0.0, outputs=1)


def blend_like(count):
    scores = np.zeros(count, dtype=np.float32)
    if count > 10:
        scores[9], scores[10] = 0.2, 0.6
    nodes = [
        h.make_node("ReduceMean", ["input_points"], ["mean"], keepdims=0),
        h.make_node("Mul", ["mean", "zero"], ["nothing"]),
        h.make_node("Add", ["scores", "nothing"], ["output"]),
    ]
    inits = [h.make_tensor("zero", T.FLOAT, [], [0.0]), h.make_tensor("scores", T.FLOAT, [1, count], scores.tolist())]
    return model(nodes, [h.make_tensor_value_info("input_points", T.FLOAT, [1, 146, 2])],
                 [h.make_tensor_value_info("output", T.FLOAT, [1, count])], inits)


@graph("face_blendshapes.onnx")
def face_blendshapes():
    return blend_like(52)


@graph("face_blendshapes_10.onnx")
def face_blendshapes_10():
    """Ten scores: too few to hold the blinks."""
    return blend_like(10)


@graph("yunet_fails_on_white.onnx")
def yunet_fails_on_white():
    """The YuNet graph whose bbox_16 cannot be shaped when the brightest input
    value is above 200: it warms up on grey and fails on white pictures."""
    m = yunet_like()
    g = m.graph
    # Rename the real bbox_16 and reshape it through a shape that grows by one
    # cell when the input is bright.
    for node in g.node:
        if list(node.output) == ["bbox_16"]:
            node.output[0] = "bbox_16_fixed"
    g.node.extend([
        h.make_node("ReduceMax", ["input"], ["brightest"], keepdims=0),
        h.make_node("Greater", ["brightest", "limit"], ["bright"]),
        h.make_node("Cast", ["bright"], ["bright_i"], to=T.INT64),
        h.make_node("Mul", ["bright_i", "grow"], ["extra"]),
        h.make_node("Add", ["base_shape", "extra"], ["bbox_shape"]),
        h.make_node("Reshape", ["bbox_16_fixed", "bbox_shape"], ["bbox_16"]),
    ])
    g.initializer.extend([
        h.make_tensor("limit", T.FLOAT, [], [200.0]),
        h.make_tensor("grow", T.INT64, [3], [0, 1, 0]),
        h.make_tensor("base_shape", T.INT64, [3], [1, 1600, 4]),
    ])
    onnx.checker.check_model(m)
    return m
