"""Write LiteRT (.tflite) model files from plain builtin ops, without TensorFlow.

The LiteRT wheel ships the flatbuffer object API of its schema
(`ai_edge_litert.schema_py_generated`); this module builds models with it.  A
model holds one subgraph per signature; each graph is built op by op:

    m = Model("my model")
    g = Graph(m, "enc")                       # signature "enc"
    x = g.input("args_0", (1, 100))           # named signature input
    y = g.op("MUL", [x, g.const(np.float32([2]))], (1, 100))
    g.finish(y)                               # signature output "output_0"
    data = m.pack()                           # the .tflite bytes

Every op output is float32 unless the caller says otherwise.  Options of an op
are passed as keywords named like the schema's option fields
(`g.op("RESHAPE", ..., newShape=[...])`); the options table is found from the
op's name.  The helpers below cover the ops that the test fixtures and the demo
avatar use.
"""

from __future__ import annotations

import flatbuffers
import numpy as np
from ai_edge_litert import schema_py_generated as S

# Ops whose options table is not named after the op itself.
_OPTION_NAMES = {
    "MEAN": "ReducerOptions",
    "SUM": "ReducerOptions",
    "MAXIMUM": "MaximumMinimumOptions",
    "MINIMUM": "MaximumMinimumOptions",
}
_TYPES = {
    np.dtype(np.float32): S.TensorType.FLOAT32,
    np.dtype(np.int32): S.TensorType.INT32,
}
# Builtin codes above this only fit the schema's wide field; the old int8
# field then holds this placeholder.
_PLACEHOLDER_FOR_GREATER_OP_CODES = 127


def _options_of(name: str):
    """(BuiltinOptions kind, options class) of op `name`, or (NONE, None)."""
    table = _OPTION_NAMES.get(name)
    if table is None:
        table = "".join(part.capitalize() for part in name.split("_")) + "Options"
    kind = getattr(S.BuiltinOptions, table, None)
    cls = getattr(S, table + "T", None)
    if kind is None or cls is None:
        return S.BuiltinOptions.NONE, None
    return kind, cls


def tmap(name: str, idx: int):
    """A signature's name-to-tensor entry."""
    t = S.TensorMapT()
    t.name = name
    t.tensorIndex = idx
    return t


class Model:
    """Accumulates buffers, operator codes and subgraphs of one model file."""

    def __init__(self, description: str = "orvane litert_writer"):
        self.description = description
        self.buffers = [S.BufferT()]  # buffer 0 is the empty sentinel
        self.opcodes: list[str] = []
        self.subgraphs: list[S.SubGraphT] = []
        self.sigdefs: list[S.SignatureDefT] = []

    def opcode(self, name: str) -> int:
        if not hasattr(S.BuiltinOperator, name):
            raise ValueError(f"unknown builtin op {name!r}")
        if name not in self.opcodes:
            self.opcodes.append(name)
        return self.opcodes.index(name)

    def pack(self) -> bytes:
        m = S.ModelT()
        m.version = 3
        m.description = self.description
        codes = []
        for name in self.opcodes:
            oc = S.OperatorCodeT()
            oc.builtinCode = getattr(S.BuiltinOperator, name)
            oc.deprecatedBuiltinCode = min(oc.builtinCode, _PLACEHOLDER_FOR_GREATER_OP_CODES)
            oc.version = 1
            codes.append(oc)
        m.operatorCodes = codes
        m.subgraphs = self.subgraphs
        m.buffers = self.buffers
        m.signatureDefs = self.sigdefs
        b = flatbuffers.Builder(1 << 16)
        b.Finish(m.Pack(b), file_identifier=b"TFL3")
        return bytes(b.Output())


class Graph:
    """One subgraph (one signature) under construction."""

    def __init__(self, model: Model, name: str):
        self.m = model
        self.name = name
        self.tensors: list[S.TensorT] = []
        self.ops: list[S.OperatorT] = []
        self.inputs: list[tuple[str, int]] = []

    def _tensor(self, shape, dtype, name, buffer=0) -> int:
        t = S.TensorT()
        t.shape = [int(d) for d in shape]
        t.type = _TYPES[np.dtype(dtype)]
        t.name = name
        t.buffer = buffer
        self.tensors.append(t)
        return len(self.tensors) - 1

    def input(self, sig_name: str, shape, dtype=np.float32) -> int:
        idx = self._tensor(shape, dtype, f"{self.name}_{sig_name}")
        self.inputs.append((sig_name, idx))
        return idx

    def const(self, value) -> int:
        arr = np.ascontiguousarray(value)
        buf = S.BufferT()
        buf.data = np.frombuffer(arr.tobytes(), dtype=np.uint8)
        self.m.buffers.append(buf)
        return self._tensor(arr.shape, arr.dtype, f"{self.name}_c{len(self.tensors)}",
                            len(self.m.buffers) - 1)

    def op(self, name, inputs, out_shape, out_dtype=np.float32, **opts) -> int:
        out = self._tensor(out_shape, out_dtype, f"{self.name}_t{len(self.tensors)}")
        o = S.OperatorT()
        o.opcodeIndex = self.m.opcode(name)
        o.inputs = list(inputs)
        o.outputs = [out]
        kind, cls = _options_of(name)
        o.builtinOptionsType = kind
        if cls is not None:
            o.builtinOptions = cls()
            for k, v in opts.items():
                if not hasattr(o.builtinOptions, k):
                    raise TypeError(f"{name} has no option {k!r}")
                setattr(o.builtinOptions, k, v)
        elif opts:
            raise TypeError(f"{name} takes no options; got {sorted(opts)}")
        self.ops.append(o)
        return out

    # -- helpers -------------------------------------------------------------

    def scalar(self, value: float) -> int:
        return self.const(np.array([value], np.float32))

    def reshape(self, x, shape) -> int:
        return self.op("RESHAPE", [x, self.const(np.array(shape, np.int32))], shape,
                       newShape=list(shape))

    def mean(self, x, axes, out_shape, keep=False) -> int:
        return self.op("MEAN", [x, self.const(np.array(axes, np.int32))], out_shape,
                       keepDims=keep)

    def sum(self, x, axes, out_shape, keep=False) -> int:
        return self.op("SUM", [x, self.const(np.array(axes, np.int32))], out_shape,
                       keepDims=keep)

    def tile(self, x, multiples, out_shape) -> int:
        return self.op("TILE", [x, self.const(np.array(multiples, np.int32))], out_shape)

    def fc(self, x, weights, out_shape) -> int:
        """x @ weights.T (weights: outputs x inputs), no bias."""
        return self.op("FULLY_CONNECTED", [x, self.const(weights.astype(np.float32)), -1],
                       out_shape, keepNumDims=False)

    def slice(self, x, begin, size) -> int:
        return self.op("SLICE", [x, self.const(np.array(begin, np.int32)),
                                 self.const(np.array(size, np.int32))], size)

    def resize_bilinear(self, x, out_shape, half_pixel_centers=True) -> int:
        """NHWC input; out_shape is (N, H, W, C)."""
        hw = self.const(np.array(out_shape[1:3], np.int32))
        return self.op("RESIZE_BILINEAR", [x, hw], out_shape,
                       alignCorners=False, halfPixelCenters=half_pixel_centers)

    def finish(self, output: int, output_name: str = "output_0") -> None:
        sg = S.SubGraphT()
        sg.name = self.name
        sg.tensors = self.tensors
        sg.inputs = [i for _, i in self.inputs]
        sg.outputs = [output]
        sg.operators = self.ops
        sd = S.SignatureDefT()
        sd.signatureKey = self.name
        sd.subgraphIndex = len(self.m.subgraphs)
        sd.inputs = [tmap(n, i) for n, i in self.inputs]
        sd.outputs = [tmap(output_name, output)]
        self.m.subgraphs.append(sg)
        self.m.sigdefs.append(sd)


__all__ = ["Graph", "Model", "tmap"]
