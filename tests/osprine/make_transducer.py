# Writes the tiny transducer model folders of the recogniser's tests into OUT_DIR, each with
# encoder.onnx, decoder_joint.onnx and tokenizer.model. Their outputs are scripted, so what the
# stream does with caches, states and tokens shows in the text it decodes:
#
#   decoder_joint: logits = frame[0:V+1] + M[targets] + frame[V+1] * 20 * onehot(r0 + state_1[0]),
#     output_states_1 = input_states_1 + 1, output_states_2 = input_states_2 + 2. A frame holds its
#     tokens at 20 and blank at 5; M[k] forbids k again and lifts blank to 13 after any token k, so
#     a frame's token is emitted once; "hello" follows <en>; "you" never follows "how"; no report
#     token (r0 … r29) follows another. A "report" frame thus names how many symbols were emitted
#     before it, as counted by the carried state_1 (state_2 moving by 2 shows a swap).
#   scripted encoder: the step s = cache_last_channel_len decides the frames (SCRIPT[s]) and
#     encoded_len (LENS[s]); the caches come back + 1, + 2 and len + 1. When the caches are not
#     those of step s (channel = s, time = 2s), prompt_index is not 101 or the frame count is not
#     65, it answers the frame of "cacheerror" instead.
#   echo encoder (no prompt_index): 65 frames, one per chunk column: z0/z1/z2 when the column is
#     all zeros, f0/f1/f2 otherwise (by column mod 3, as M forbids repeats, across chunks too).
#   quiet encoder (no prompt_index): seven blank frames a step; the benchmark's model.
# The other folders each break one part of the model contract.
# Usage: /usr/bin/python3 make_transducer.py OUT_DIR
import os
import shutil
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

REPORTS = 30
PIECES = ["<unk>", "<en>", "<en-US>", "\u2581hello", "\u2581world", "s", "\u2581how", "\u2581are", "\u2581you",
          "\u2581is", "\u2581it", "\u2581ready", "<EN>", "\u2581cacheerror", "\u2581z0", "\u2581z1", "\u2581z2",
          "\u2581f0", "\u2581f1", "\u2581f2"] + ["\u2581r%d" % n for n in range(REPORTS)]
V = len(PIECES)
BLANK = V
D = V + 2
T = 4
HIDDEN = 640
ID = {p.replace("\u2581", ""): i for i, p in enumerate(PIECES)}
R0 = ID["r0"]
LAYERS, CACHE, MODEL, TIME = 2, 3, 4, 2


def frame(*tokens, report=False, values=None):
    """One encoded frame: the given tokens at 20 (or their values), blank at 5."""
    f = np.zeros(D, dtype=np.float32)
    f[BLANK] = 5
    for i, name in enumerate(tokens):
        f[ID[name]] = values[i] if values else 20
    if report:
        f[V + 1] = 1
    return f


BLANK_FRAME = frame()

# Steps of the scripted encoder: T frames each, and the encoded_len it answers.
SCRIPT = [
    # <en> at 10 beats blank only at the start of the stream, so it is not repeated after "hello".
    ([frame("<en>", values=[10]), frame("world"), frame("s"), BLANK_FRAME], 4),
    ([frame(report=True), frame("how", "you"), BLANK_FRAME, frame("<EN>")], 4),
    ([frame("is", "it", values=[20, 19]), BLANK_FRAME, BLANK_FRAME, frame(report=True)], 4),
    ([frame("ready"), frame("are"), BLANK_FRAME, frame("you")], 100),
    ([frame("hello"), BLANK_FRAME, BLANK_FRAME, BLANK_FRAME], -3),
]
K = len(SCRIPT)
ROWS = [np.stack(frames, axis=1) for frames, _ in SCRIPT]            # each [D, T]
ROWS.append(np.stack([BLANK_FRAME] * T, axis=1))                       # step K and later: blank
ROWS.append(np.stack([frame("cacheerror")] + [BLANK_FRAME] * (T - 1), axis=1))  # wrong caches
SCRIPT_TABLE = np.stack(ROWS).astype(np.float32)                       # [K + 2, D, T]
LENS = np.array([n for _, n in SCRIPT] + [T, T], dtype=np.int64)


def next_table():
    m = np.zeros((V + 1, V + 1), dtype=np.float32)
    for k in range(V):
        m[k, k] = -100
        m[k, BLANK] = 8
    m[R0:R0 + REPORTS, R0:R0 + REPORTS] = -100
    m[ID["<en>"], ID["hello"]] = 20
    m[ID["how"], ID["you"]] = -100
    return m


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(graph, path):
    built = helper.make_model(graph, producer_name="talvine-tests", opset_imports=[helper.make_opsetid("", 17)])
    built.ir_version = 8
    # Outputs are declared without shapes (of unknown rank), which the checker does not accept
    # but the format and the runtime do; the nodes are checked.
    for node in graph.node:
        onnx.checker.check_node(node)
    onnx.save(built, path)


def decoder_graph(break_output=None):
    state_shape = [2, 1, "H"] if break_output == "grow_state" else [2, 1, HIDDEN]
    n = helper.make_node
    nodes = [
        n("Reshape", ["encoder_outputs", "flat"], ["f"]),
        n("Slice", ["f", "zero", "v1"], ["base"]),
        n("Slice", ["f", "v1", "v2"], ["flag"]),
        n("Cast", ["targets"], ["t64"], to=TensorProto.INT64),
        n("Reshape", ["t64", "flat"], ["t"]),
        n("Gather", ["M", "t"], ["steer2"], axis=0),
        n("Reshape", ["steer2", "flat"], ["steer"]),
        n("Reshape", ["input_states_1", "flat"], ["s1"]),
        n("Slice", ["s1", "zero", "one"], ["count"]),
        n("Clip", ["count", "fzero", "last_report"], ["clipped"]),
        n("Cast", ["clipped"], ["count64"], to=TensorProto.INT64),
        n("Add", ["count64", "r0"], ["report_id"]),
        n("Gather", ["EYE", "report_id"], ["report2"], axis=0),
        n("Reshape", ["report2", "flat"], ["report1"]),
        n("Mul", ["report1", "flag"], ["report_flagged"]),
        n("Mul", ["report_flagged", "twenty"], ["report"]),
        n("Add", ["base", "steer"], ["steered"]),
        n("Add", ["steered", "report"], ["logits"]),
        n("Reshape", ["logits", "logits_shape"], ["outputs"]),
        n("Add", ["input_states_1", "fone"], ["output_states_1"]),
        n("Add", ["input_states_2", "ftwo"], ["output_states_2"]),
    ]
    outputs = [tensor("outputs", TensorProto.FLOAT, None), tensor("output_states_1", TensorProto.FLOAT, None),
               tensor("output_states_2", TensorProto.FLOAT, None)]
    if break_output == "no_logits":
        nodes[-3] = n("Reshape", ["logits", "logits_shape"], ["scores"])
        outputs[0] = tensor("scores", TensorProto.FLOAT, None)
    elif break_output == "int_state":
        nodes[-2] = n("Add", ["input_states_1", "fone"], ["s1_next"])
        nodes.append(n("Cast", ["s1_next"], ["output_states_1"], to=TensorProto.INT64))
        outputs[1] = tensor("output_states_1", TensorProto.INT64, None)
    elif break_output == "flat_state":
        nodes[-2] = n("Add", ["input_states_1", "fone"], ["s1_next"])
        nodes.append(n("Reshape", ["s1_next", "two_dims"], ["output_states_1"]))
    elif break_output == "grow_state":
        # With the state's width left open, a state that doubles at every step would be fed back.
        nodes[-2] = n("Add", ["input_states_1", "fone"], ["s1_next"])
        nodes.append(n("Concat", ["s1_next", "s1_next"], ["output_states_1"], axis=2))
    elif break_output == "split_state":
        nodes[-1] = n("Add", ["input_states_2", "ftwo"], ["s2_next"])
        nodes.append(n("Reshape", ["s2_next", "split_dims"], ["output_states_2"]))
    eye = np.eye(V + 1, dtype=np.float32)
    return helper.make_graph(
        nodes, "decoder_joint",
        [tensor("encoder_outputs", TensorProto.FLOAT, [1, D, 1]), tensor("targets", TensorProto.INT32, [1, 1]),
         tensor("target_length", TensorProto.INT32, [1]),
         tensor("input_states_1", TensorProto.FLOAT, state_shape),
         tensor("input_states_2", TensorProto.FLOAT, state_shape)],
        outputs,
        [const("flat", np.array([-1], np.int64)), const("zero", np.array([0], np.int64)),
         const("one", np.array([1], np.int64)), const("v1", np.array([V + 1], np.int64)),
         const("v2", np.array([V + 2], np.int64)), const("M", next_table()), const("EYE", eye),
         const("fzero", np.array(0, np.float32)), const("last_report", np.array(REPORTS - 1, np.float32)),
         const("r0", np.array([R0], np.int64)), const("twenty", np.array([20], np.float32)),
         const("fone", np.array([1], np.float32)), const("ftwo", np.array([2], np.float32)),
         const("logits_shape", np.array([1, 1, V + 1], np.int64)),
         const("two_dims", np.array([2, HIDDEN], np.int64)),
         const("split_dims", np.array([2, 1, HIDDEN // 2, 2], np.int64))])


def cache_inputs(prompt, channel_shape=(LAYERS, 1, CACHE, MODEL), time_shape=(LAYERS, 1, MODEL, TIME)):
    inputs = [tensor("processed_signal", TensorProto.FLOAT, [1, 128, 65]),
              tensor("processed_signal_length", TensorProto.INT64, [1]),
              tensor("cache_last_channel", TensorProto.FLOAT, list(channel_shape)),
              tensor("cache_last_time", TensorProto.FLOAT, list(time_shape)),
              tensor("cache_last_channel_len", TensorProto.INT64, [1])]
    if prompt:
        inputs.append(tensor("prompt_index", TensorProto.INT64, [1]))
    return inputs


def encoder_outputs():
    return [tensor(name, elem, None) for name, elem in [
        ("encoded", TensorProto.FLOAT), ("encoded_len", TensorProto.INT64),
        ("cache_last_channel_next", TensorProto.FLOAT), ("cache_last_time_next", TensorProto.FLOAT),
        ("cache_last_channel_len_next", TensorProto.INT64)]]


def scripted_encoder_graph(break_output=None):
    n = helper.make_node
    nodes = [
        n("Reshape", ["cache_last_channel", "flat"], ["ch"]),
        n("Slice", ["ch", "zero", "one"], ["ch0"]),
        n("Reshape", ["cache_last_time", "flat"], ["tm"]),
        n("Slice", ["tm", "zero", "one"], ["tm0"]),
        n("Cast", ["cache_last_channel_len"], ["lenf"], to=TensorProto.FLOAT),
        n("Mul", ["lenf", "ftwo"], ["len2"]),
        n("Equal", ["ch0", "lenf"], ["ch_ok"]),
        n("Equal", ["tm0", "len2"], ["tm_ok"]),
        n("Equal", ["prompt_index", "prompt"], ["prompt_ok"]),
        n("Equal", ["processed_signal_length", "width"], ["width_ok"]),
        n("And", ["ch_ok", "tm_ok"], ["ok1"]),
        n("And", ["ok1", "prompt_ok"], ["ok2"]),
        n("And", ["ok2", "width_ok"], ["ok"]),
        n("Min", ["cache_last_channel_len", "k"], ["step"]),
        n("Where", ["ok", "step", "bad"], ["row"]),
        n("Gather", ["SCRIPT", "row"], ["script_encoded"], axis=0),
        n("Gather", ["LENS", "row"], ["script_len"], axis=0),
        n("Add", ["cache_last_channel", "fone"], ["cache_last_channel_next"]),
        n("Add", ["cache_last_time", "ftwo"], ["cache_last_time_next"]),
        n("Add", ["cache_last_channel_len", "one"], ["cache_last_channel_len_next"]),
    ]
    outputs = encoder_outputs()
    tail = {
        None: [n("Identity", ["script_encoded"], ["encoded"]), n("Identity", ["script_len"], ["encoded_len"])],
        "no_encoded": [n("Identity", ["script_encoded"], ["frames"]), n("Identity", ["script_len"], ["encoded_len"])],
        "int_encoded": [n("Cast", ["script_encoded"], ["encoded"], to=TensorProto.INT64),
                        n("Identity", ["script_len"], ["encoded_len"])],
        "flat_encoded": [n("Reshape", ["script_encoded", "flat"], ["encoded"]),
                         n("Identity", ["script_len"], ["encoded_len"])],
        "empty_len": [n("Identity", ["script_encoded"], ["encoded"]), n("Slice", ["script_len", "zero", "zero"], ["encoded_len"])],
        "float_len": [n("Identity", ["script_encoded"], ["encoded"]),
                      n("Cast", ["script_len"], ["encoded_len"], to=TensorProto.FLOAT)],
    }
    if break_output == "no_encoded":
        outputs[0] = tensor("frames", TensorProto.FLOAT, None)
    if break_output == "int_encoded":
        outputs[0] = tensor("encoded", TensorProto.INT64, None)
    if break_output == "float_len":
        outputs[1] = tensor("encoded_len", TensorProto.FLOAT, None)
    if break_output == "flat_cache":
        nodes[-3] = n("Add", ["cache_last_channel", "fone"], ["channel_next4"])
        nodes.append(n("Reshape", ["channel_next4", "three_dims"], ["cache_last_channel_next"]))
    inputs = cache_inputs(prompt=True)
    if break_output == "grow_cache":
        # The channel cache's length is left open (70 by default), and the next cache doubles it.
        inputs = cache_inputs(prompt=True, channel_shape=(LAYERS, 1, "C", MODEL))
        nodes[-3] = n("Concat", ["cache_last_channel", "cache_last_channel"], ["cache_last_channel_next"], axis=2)
    nodes += tail.get(break_output, tail[None])
    return helper.make_graph(
        nodes, "encoder", inputs, outputs,
        [const("flat", np.array([-1], np.int64)), const("zero", np.array([0], np.int64)),
         const("one", np.array([1], np.int64)), const("fone", np.array([1], np.float32)),
         const("ftwo", np.array([2], np.float32)), const("prompt", np.array([101], np.int64)),
         const("width", np.array([65], np.int64)), const("k", np.array([K], np.int64)),
         const("bad", np.array([K + 1], np.int64)), const("SCRIPT", SCRIPT_TABLE), const("LENS", LENS),
         const("three_dims", np.array([LAYERS, CACHE, MODEL], np.int64))])


def echo_encoder_graph():
    n = helper.make_node
    table = np.stack([frame(n) for n in ["z0", "z1", "z2", "f0", "f1", "f2"]]).astype(np.float32)  # [6, D]
    phase = (np.arange(65) % 3).astype(np.int64).reshape(1, 65)
    nodes = [
        n("Abs", ["processed_signal"], ["magnitude"]),
        n("ReduceSum", ["magnitude", "bands_axis"], ["column_sum"], keepdims=0),   # [1, 65]
        n("Equal", ["column_sum", "fzero"], ["is_zero"]),
        n("Add", ["phase", "three"], ["filled"]),
        n("Where", ["is_zero", "phase", "filled"], ["kind2"]),
        n("Reshape", ["kind2", "flat"], ["kind"]),
        n("Gather", ["TABLE", "kind"], ["rows"], axis=0),                            # [65, D]
        n("Transpose", ["rows"], ["columns"], perm=[1, 0]),
        n("Unsqueeze", ["columns", "zero"], ["encoded"]),
        n("Identity", ["processed_signal_length"], ["encoded_len"]),
        n("Identity", ["cache_last_channel"], ["cache_last_channel_next"]),
        n("Identity", ["cache_last_time"], ["cache_last_time_next"]),
        n("Add", ["cache_last_channel_len", "one"], ["cache_last_channel_len_next"]),
    ]
    return helper.make_graph(
        nodes, "echo_encoder", cache_inputs(prompt=False, channel_shape=(1, 1, 1, 1), time_shape=(1, 1, 1, 1)),
        encoder_outputs(),
        [const("flat", np.array([-1], np.int64)), const("zero", np.array([0], np.int64)),
         const("one", np.array([1], np.int64)), const("three", np.array([3], np.int64)),
         const("fzero", np.array(0, np.float32)), const("bands_axis", np.array([1], np.int64)),
         const("phase", phase), const("TABLE", table)])


def quiet_encoder_graph():
    """Seven blank frames a step, as a real encoder answers for 56 feature frames of silence."""
    n = helper.make_node
    nodes = [n("Identity", ["QUIET"], ["encoded"]), n("Identity", ["seven"], ["encoded_len"]),
             n("Identity", ["cache_last_channel"], ["cache_last_channel_next"]),
             n("Identity", ["cache_last_time"], ["cache_last_time_next"]),
             n("Add", ["cache_last_channel_len", "one"], ["cache_last_channel_len_next"])]
    quiet = np.stack([BLANK_FRAME] * 7, axis=1)[None].astype(np.float32)  # [1, D, 7]
    return helper.make_graph(nodes, "quiet_encoder", cache_inputs(False), encoder_outputs(),
                             [const("QUIET", quiet), const("seven", np.array([7], np.int64)),
                              const("one", np.array([1], np.int64))])


def declared_dims_graph(channel_shape, time_shape):
    """Only the declared inputs matter: the model is loaded, never run."""
    n = helper.make_node
    nodes = [n("Identity", ["processed_signal"], ["encoded"]),
             n("Identity", ["processed_signal_length"], ["encoded_len"]),
             n("Identity", ["cache_last_channel"], ["cache_last_channel_next"]),
             n("Identity", ["cache_last_time"], ["cache_last_time_next"]),
             n("Identity", ["cache_last_channel_len"], ["cache_last_channel_len_next"])]
    return helper.make_graph(nodes, "declared", cache_inputs(False, channel_shape, time_shape), encoder_outputs())


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, wire, payload):
    return varint(number << 3 | wire) + payload


def tokenizer_model(pieces):
    """A ModelProto with the pieces (text, score, type) and a trainer spec, as sentencepiece writes them."""
    out = bytearray()
    for i, text in enumerate(pieces):
        raw = text.encode("utf-8")
        piece = field(1, 2, varint(len(raw)) + raw) + field(2, 5, struct.pack("<f", -float(i))) + field(3, 0, varint(1))
        out += field(1, 2, varint(len(piece)) + piece)
    trainer = field(3, 0, varint(len(pieces)))
    out += field(2, 2, varint(len(trainer)) + trainer)
    return bytes(out)


def write_folder(out, name, encoder, decoder):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    save(encoder, os.path.join(folder, "encoder.onnx"))
    save(decoder, os.path.join(folder, "decoder_joint.onnx"))
    with open(os.path.join(folder, "tokenizer.model"), "wb") as f:
        f.write(tokenizer_model(PIECES))


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    decoder = decoder_graph()
    write_folder(out, "scripted", scripted_encoder_graph(), decoder)
    write_folder(out, "echo", echo_encoder_graph(), decoder)
    write_folder(out, "quiet", quiet_encoder_graph(), decoder)
    for broken in ["no_encoded", "int_encoded", "flat_encoded", "empty_len", "float_len", "flat_cache", "grow_cache"]:
        write_folder(out, "encoder_" + broken, scripted_encoder_graph(broken), decoder)
    for broken in ["no_logits", "int_state", "flat_state", "split_state", "grow_state"]:
        write_folder(out, "decoder_" + broken, scripted_encoder_graph(), decoder_graph(broken))
    write_folder(out, "dims_3d", declared_dims_graph((LAYERS, CACHE, MODEL), (LAYERS, 1, MODEL, 5)), decoder)
    write_folder(out, "dims_dynamic", declared_dims_graph(("L", 1, "C", "M"), ("L", 1, "M", "T")), decoder)
    write_folder(out, "dims_huge", declared_dims_graph((100000, 1, 100000, 100000), (100000, 1, 100000, 8)), decoder)
    # 2^28 values of channel cache; then one frame of channel cache more than the family's own.
    write_folder(out, "dims_large", declared_dims_graph((256, 1, 1024, 1024), (256, 1, 1024, 8)), decoder)
    write_folder(out, "dims_over_family", declared_dims_graph((24, 1, 71, 1024), (24, 1, 1024, 8)), decoder)
    write_folder(out, "dims_zero_channel", declared_dims_graph((LAYERS, 1, 0, MODEL), (LAYERS, 1, MODEL, TIME)), decoder)
    write_folder(out, "dims_zero_time", declared_dims_graph((LAYERS, 1, CACHE, MODEL), (LAYERS, 1, MODEL, 0)), decoder)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("%d\n" % V)


if __name__ == "__main__":
    main()
