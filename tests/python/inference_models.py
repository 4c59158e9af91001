"""Tiny ONNX models for the InferenceStage tests and benchmark, written with onnx.helper (opset and
IR version pinned, so any onnxruntime from 1.10 on reads them)."""
import onnx
from onnx import TensorProto, helper

OPSET, IR_VERSION = 13, 7


def tensor(name, shape, element=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, element, shape)


def write_model(path, nodes, inputs, outputs, initializers=()):
    """Writes a graph of `nodes` (helper.make_node) with the given value infos; returns the path."""
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def constant(name, value):
    """A float scalar initializer."""
    return helper.make_tensor(name, TensorProto.FLOAT, [], [value])


def affine_model(path, shape, extra_outputs=0):
    """y = 2x + 1 and z = x * x of a float input x of `shape`, then `extra_outputs` outputs
    (e_k = x + k + 1) that no configured output takes."""
    nodes = [helper.make_node("Mul", ["x", "two"], ["x2"]), helper.make_node("Add", ["x2", "one"], ["y"]),
             helper.make_node("Mul", ["x", "x"], ["z"])]
    outputs = [tensor("y", shape), tensor("z", shape)]
    inits = [constant("two", 2.0), constant("one", 1.0)]
    for k in range(extra_outputs):
        inits.append(constant("c%d" % k, k + 1.0))
        nodes.append(helper.make_node("Add", ["x", "c%d" % k], ["e%d" % k]))
        outputs.append(tensor("e%d" % k, shape))
    return write_model(path, nodes, [tensor("x", shape)], outputs, inits)


def recurrent_model(path, shape):
    """y = s_in (what the state input holds on this tick) and s_out = s_in + x."""
    nodes = [helper.make_node("Identity", ["s_in"], ["y"]), helper.make_node("Add", ["s_in", "x"], ["s_out"])]
    return write_model(path, nodes, [tensor("x", shape), tensor("s_in", shape)],
                       [tensor("y", shape), tensor("s_out", shape)])


def three_in_two_out_model(path, shape):
    """Inputs x, a, b; outputs y = x + a + b and c = a."""
    nodes = [helper.make_node("Add", ["x", "a"], ["xa"]), helper.make_node("Add", ["xa", "b"], ["y"]),
             helper.make_node("Identity", ["a"], ["c"])]
    return write_model(path, nodes, [tensor("x", shape), tensor("a", shape), tensor("b", shape)],
                       [tensor("y", shape), tensor("c", shape)])


def cast_model(path, shape, source, target):
    """y = Cast(x) from element type `source` to `target`."""
    nodes = [helper.make_node("Cast", ["x"], ["y"], to=target)]
    return write_model(path, nodes, [tensor("x", shape, source)], [tensor("y", shape, target)])


def identity_model(path, shape):
    """y = x of `shape` (which may name dynamic dimensions)."""
    return write_model(path, [helper.make_node("Identity", ["x"], ["y"])], [tensor("x", shape)], [tensor("y", shape)])


def filled_model(path, shape, output_shape):
    """y = zeros of the fixed `output_shape`, beside an input x of `shape`."""
    fixed = list(output_shape)
    nodes = [helper.make_node("ConstantOfShape", ["dims"], ["y"], value=helper.make_tensor("v", TensorProto.FLOAT,
                                                                                         [1], [0.0]))]
    dims = helper.make_tensor("dims", TensorProto.INT64, [len(fixed)], fixed)
    return write_model(path, nodes, [tensor("x", shape)], [tensor("y", output_shape)], [dims])
