#!/usr/bin/env python3
"""Wraps the FastDepth network so that it takes an image of any size and returns its depth
map at that size.

FastDepth takes [1, 3, 224, 224] RGB in 0..1 (input "0") and returns [1, 1, 224, 224] depth
in metres (output "350"). The wrapped network takes "image" [1, 3, height, width] and
returns "depth" [1, 1, height, width]: the image is resized to 224 x 224, the network runs,
and its map is resized back. Both resizes are the separable triangle filter of antialiased
bilinear resizing (the filter widens with the scale factor when shrinking, so the shrunken
image does not alias; when growing it is plain bilinear interpolation with half-pixel
centres), written as two matrix products whose weights are computed from the image's size
when the network runs.

The original graph (opset 7) is converted to opset 11 with onnx.version_converter first, so
that the size-dependent operators can be added around it.

Usage: wrap_fastdepth.py FASTDEPTH_ONNX OUT_ONNX
       wrap_fastdepth.py --resize-only HEIGHT WIDTH OUT_ONNX
The second form writes only the resize, "image" [1, C, h, w] to "resized" [1, C, HEIGHT,
WIDTH], so that tests can check it against a reference implementation.
"""
import sys

import onnx
from onnx import TensorProto, helper, numpy_helper, version_converter

NETWORK_SIDE = 224
OPSET = 11


class Graph:
    """Collects nodes and constants under unique names."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return "%s%s_%d" % (self.prefix, hint, self.count)

    def const(self, values, dtype, hint="const", shape=None):
        import numpy as np

        array = np.array(values, dtype=dtype)
        if shape is not None:
            array = array.reshape(shape)
        name = self.name(hint)
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def op(self, op_type, inputs, hint=None, **attributes):
        out = self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], name=out, **attributes))
        return out


def triangle_weights(g, n_in, n_out):
    """[n_out, n_in] float weights of the antialiased bilinear resize along one axis.

    n_in and n_out are int64 scalars. Output pixel i has its centre at (i + 0.5) * scale in
    input coordinates (scale = n_in / n_out); input pixel j at j + 0.5. The weight is
    max(0, 1 - |distance| / support) with support = max(scale, 1), each row normalised to sum 1.
    """
    import numpy as np

    f32 = TensorProto.FLOAT
    zero = g.const(0, np.int64, "zero")
    one = g.const(1, np.int64, "one")
    half = g.const(0.5, np.float32, "half")
    one_f = g.const(1.0, np.float32, "one_f")
    n_in_f = g.op("Cast", [n_in], to=f32)
    n_out_f = g.op("Cast", [n_out], to=f32)
    scale = g.op("Div", [n_in_f, n_out_f], "scale")
    support = g.op("Max", [scale, one_f], "support")
    out_idx = g.op("Cast", [g.op("Range", [zero, n_out, one])], to=f32)
    in_idx = g.op("Cast", [g.op("Range", [zero, n_in, one])], to=f32)
    out_centre = g.op("Mul", [g.op("Add", [out_idx, half]), scale], "out_centre")
    in_centre = g.op("Add", [in_idx, half], "in_centre")
    distance = g.op("Sub", [g.op("Unsqueeze", [out_centre], axes=[1]), g.op("Unsqueeze", [in_centre], axes=[0])])
    relative = g.op("Div", [g.op("Abs", [distance]), support])
    weights = g.op("Relu", [g.op("Sub", [one_f, relative])], "weights")
    row_sums = g.op("ReduceSum", [weights], axes=[1], keepdims=1)
    return g.op("Div", [weights, row_sums], "normalised")


def resize(g, x, out_h, out_w):
    """x [1, C, h, w] resized to [1, C, out_h, out_w]; out_h and out_w are int64 scalars."""
    import numpy as np

    shape = g.op("Shape", [x])
    in_h = g.op("Squeeze", [g.op("Gather", [shape, g.const([2], np.int64, "axis_h")], axis=0)], axes=[0])
    in_w = g.op("Squeeze", [g.op("Gather", [shape, g.const([3], np.int64, "axis_w")], axis=0)], axes=[0])
    rows = triangle_weights(g, in_h, out_h)  # [out_h, h]
    cols = triangle_weights(g, in_w, out_w)  # [out_w, w]
    # [1, C, h, w] x [w, out_w] -> [1, C, h, out_w]; then [out_h, h] x that -> [1, C, out_h, out_w]
    narrowed = g.op("MatMul", [x, g.op("Transpose", [cols], perm=[1, 0])])
    return g.op("MatMul", [rows, narrowed], "resized")


def image_input():
    return helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, "height", "width"])


def make_model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quelt")
    model.ir_version = 7  # what opset 11 was released with; onnxruntime 1.21 reads it
    onnx.checker.check_model(model, full_check=True)
    return model


def wrap(network_path, out_path):
    import numpy as np

    original = onnx.load(network_path)
    network = version_converter.convert_version(original, OPSET)
    onnx.checker.check_model(network)
    net = network.graph
    if [i.name for i in net.input][0] != "0" or [o.name for o in net.output] != ["350"]:
        raise SystemExit("wrap_fastdepth: %s is not the FastDepth graph (input \"0\", output \"350\")" % network_path)

    g = Graph("wrap_")
    shape = g.op("Shape", ["image"])
    height = g.op("Squeeze", [g.op("Gather", [shape, g.const([2], np.int64, "axis_h")], axis=0)], axes=[0], hint="height")
    width = g.op("Squeeze", [g.op("Gather", [shape, g.const([3], np.int64, "axis_w")], axis=0)], axes=[0], hint="width")
    side = g.const(NETWORK_SIDE, np.int64, "side")
    network_input = resize(g, "image", side, side)
    pre_nodes, pre_inits = g.nodes, g.initializers

    # The network's own nodes, reading the resized image instead of "0".
    for node in net.node:
        node.doc_string = ""
        node.input[:] = [network_input if name == "0" else name for name in node.input]

    g.nodes, g.initializers = [], []
    depth = resize(g, "350", height, width)
    post_nodes = g.nodes + [helper.make_node("Identity", [depth], ["depth"], name="depth")]
    post_inits = g.initializers

    initializer_names = {t.name for t in net.initializer}
    # Weights are constants, not inputs a caller could replace.
    assert all(i.name in initializer_names or i.name == "0" for i in net.input)
    # The export kept tensors no node reads (batch-norm counters): leave them out.
    used = {name for node in net.node for name in node.input}
    weights = [t for t in net.initializer if t.name in used]
    graph = helper.make_graph(
        pre_nodes + list(net.node) + post_nodes,
        "fastdepth_any_size",
        [image_input()],
        [helper.make_tensor_value_info("depth", TensorProto.FLOAT, [1, 1, "height", "width"])],
        initializer=pre_inits + weights + post_inits,
    )
    onnx.save(make_model(graph), out_path)


def resize_only(height, width, out_path):
    import numpy as np

    g = Graph("resize_")
    out = resize(g, "image", g.const(height, np.int64, "height"), g.const(width, np.int64, "width"))
    g.nodes.append(helper.make_node("Identity", [out], ["resized"], name="resized"))
    graph = helper.make_graph(
        g.nodes,
        "resize",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, "channels", "height", "width"])],
        [helper.make_tensor_value_info("resized", TensorProto.FLOAT, [1, "channels", height, width])],
        initializer=g.initializers,
    )
    onnx.save(make_model(graph), out_path)


def main(argv):
    if len(argv) == 5 and argv[1] == "--resize-only":
        resize_only(int(argv[2]), int(argv[3]), argv[4])
    elif len(argv) == 3:
        wrap(argv[1], argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
