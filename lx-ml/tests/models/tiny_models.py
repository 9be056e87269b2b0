#!/usr/bin/python3
"""Writes the tiny ONNX graphs the tests run, each with a formula a test can
check by hand, into the folder given as the only argument.

Run by CMake at build time with /usr/bin/python3 (Debian's python3-onnx
belongs to that interpreter, not to another python on the PATH); nothing it
writes is committed.

To add a graph: write a function returning an onnx ModelProto and decorate it
with @graph("file-name.onnx"). An area with many graphs keeps them in a module
of its own beside this one, named tiny_models_<area>.py, that does
`from tiny_models import graph, h, model, T`; every such module is imported
here, and CMake writes the graphs again whenever any of these files changes.
"""

import glob
import importlib
import os
import sys

import onnx
from onnx import TensorProto as T
from onnx import helper as h

OPSET = 17
GRAPHS = {}


def graph(file_name):
    """Registers a function returning a ModelProto under its file name."""

    def register(fn):
        if file_name in GRAPHS:
            raise SystemExit(f"tiny_models: {file_name} is written twice")
        GRAPHS[file_name] = fn
        return fn

    return register


def model(nodes, inputs, outputs, initializers=(), name="tiny"):
    """A checked model of one graph at the opset ONNX Runtime is tested on."""
    g = h.make_graph(nodes, name, inputs, outputs, initializer=list(initializers))
    m = h.make_model(g, opset_imports=[h.make_opsetid("", OPSET)], producer_name="quillmere-tests")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


# ---- sessions and loading ---------------------------------------------------


@graph("double.onnx")
def double():
    """y = 2 x, float x of any length."""
    return model(
        [h.make_node("Mul", ["x", "two"], ["y"])],
        [h.make_tensor_value_info("x", T.FLOAT, ["n"])],
        [h.make_tensor_value_info("y", T.FLOAT, ["n"])],
        [h.make_tensor("two", T.FLOAT, [], [2.0])],
    )


@graph("square_2x2.onnx")
def square_2x2():
    """y = x reshaped to 2 x 2: runs on exactly four values, fails on others."""
    return model(
        [h.make_node("Reshape", ["x", "shape"], ["y"])],
        [h.make_tensor_value_info("x", T.FLOAT, ["n"])],
        [h.make_tensor_value_info("y", T.FLOAT, [2, 2])],
        [h.make_tensor("shape", T.INT64, [2], [2, 2])],
    )


@graph("to_bytes.onnx")
def to_bytes():
    """y = x cast to uint8: an output that is not float."""
    return model(
        [h.make_node("Cast", ["x"], ["y"], to=T.UINT8)],
        [h.make_tensor_value_info("x", T.FLOAT, ["n"])],
        [h.make_tensor_value_info("y", T.UINT8, ["n"])],
    )


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: tiny_models.py OUTPUT_FOLDER")
    out = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    sys.modules.setdefault("tiny_models", sys.modules[__name__])
    sys.path.insert(0, here)
    for path in sorted(glob.glob(os.path.join(here, "tiny_models_*.py"))):
        importlib.import_module(os.path.splitext(os.path.basename(path))[0])
    os.makedirs(out, exist_ok=True)
    for file_name, make in sorted(GRAPHS.items()):
        target = os.path.join(out, file_name)
        temporary = target + ".tmp"
        onnx.save(make(), temporary)
        os.replace(temporary, target)


if __name__ == "__main__":
    main()
