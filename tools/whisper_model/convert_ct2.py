#!/usr/bin/env python3
"""Converts a Whisper model saved for CTranslate2 into a GGML file for whisper.cpp,
then reads the result back and checks it against the source.

    convert_ct2.py MODEL_DIR OUTPUT      convert, then check
    convert_ct2.py --check MODEL_DIR OUTPUT   only check an existing file

MODEL_DIR holds model.bin (CTranslate2's binary format), config.json and
vocabulary.txt. Only the Python standard library is used; nothing in the model
directory is executed.

What the conversion does, and why:
- CTranslate2 fuses the self-attention query/key/value projections into one
  matrix of 3*d rows and the cross-attention key/value projections into one of
  2*d rows; whisper.cpp keeps them apart, so they are split by rows.
- whisper.cpp's key projections have no bias. CTranslate2 stores zeros there;
  they are dropped, and a key bias that is not zero is refused (dropping it would
  change the model).
- The output projection is an alias of the token embedding, which whisper.cpp
  uses for both.
The GGML file itself is described in ggml_whisper.py.
"""

from __future__ import annotations

import math
import struct
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ggml_whisper import (GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F32, ConversionError, HParams, Reader,  # noqa: E402
                          Tensor, all_zero, as_f16_bytes, as_f32_bytes, check_structure, command_line,
                          expected_layout, f32_to_f16, read_ggml, refuse_unknown, tensor_of, text_tokens, write_ggml)

# CTranslate2's binary format as this converter knows it.
CT2_BINARY_VERSION = 6
CT2_SPEC_NAME = "WhisperSpec"
CT2_DTYPES = {0: ("float32", 4), 1: ("int8", 1), 2: ("int16", 2), 3: ("int32", 4), 4: ("float16", 2)}
# The activation CTranslate2 names by this number is GELU, the one whisper.cpp uses.
CT2_ACTIVATION_GELU = 3

# Settings stored as variables, and the values whisper.cpp's fixed architecture has.
SETTINGS = {
    "decoder/activation": CT2_ACTIVATION_GELU,
    "decoder/alibi": 0,
    "decoder/pre_norm": 1,
    "decoder/scale_embeddings": 0,
    "decoder/start_from_zero_embedding": 0,
}
# Settings whisper.cpp does not use (timestamps alignment; the details of ALiBi,
# which is off, that newer CTranslate2 versions write), or that are read as
# hyper-parameters.
IGNORED = {"decoder/alignment_heads", "decoder/alignment_layer", "decoder/alibi_use_positive_positions",
           "decoder/scale_alibi", "decoder/num_heads", "encoder/num_heads"}


@dataclass
class Variable:
    shape: tuple[int, ...]
    dtype: str
    data: memoryview


@dataclass
class Ct2Model:
    variables: dict[str, Variable]
    aliases: dict[str, str]
    vocabulary: list[str]


# ----------------------------------------------------------------------------
# Reading the CTranslate2 directory


def read_ct2_model(model_dir: Path) -> Ct2Model:
    path = model_dir / "model.bin"
    try:
        data = memoryview(path.read_bytes())
    except OSError as e:
        raise ConversionError(f"cannot read {path}: {e.strerror}") from e
    r = Reader(data, str(path))
    version = r.unpack("I")
    if version != CT2_BINARY_VERSION:
        raise ConversionError(f"{path}: binary version {version} is not supported (expected {CT2_BINARY_VERSION})")
    spec = r.string()
    if spec != CT2_SPEC_NAME:
        raise ConversionError(f"{path}: holds a {spec!r} model, not a Whisper model")
    r.unpack("I")  # the model description's revision
    variables: dict[str, Variable] = {}
    for _ in range(r.unpack("I")):
        name = r.string()
        rank = r.unpack("B")
        shape = tuple(r.unpack("I") for _ in range(rank))
        dtype_id = r.unpack("B")
        if dtype_id not in CT2_DTYPES:
            raise ConversionError(f"{path}: {name} has the unknown data type {dtype_id}")
        dtype, size = CT2_DTYPES[dtype_id]
        n_bytes = r.unpack("I")
        if n_bytes != math.prod(shape) * size:
            raise ConversionError(f"{path}: {name} holds {n_bytes} bytes, not {math.prod(shape)} {dtype} values")
        if name in variables:
            raise ConversionError(f"{path}: {name} is stored twice")
        variables[name] = Variable(shape, dtype, r.take(n_bytes))
    aliases = {}
    for _ in range(r.unpack("I")):
        alias = r.string()
        aliases[alias] = r.string()
    if r.offset != len(data):
        raise ConversionError(f"{path}: {len(data) - r.offset} unexpected bytes after the model")
    return Ct2Model(variables, aliases, read_vocabulary(model_dir / "vocabulary.txt"))


def read_vocabulary(path: Path) -> list[str]:
    try:
        text = path.read_bytes().decode("utf-8")
    except OSError as e:
        raise ConversionError(f"cannot read {path}: {e.strerror}") from e
    except UnicodeDecodeError as e:
        raise ConversionError(f"{path} is not UTF-8") from e
    # One token a line; byte-level tokens never hold a raw line break.
    tokens = text.split("\n")
    if tokens and tokens[-1] == "":
        tokens.pop()
    return tokens


def _as_f32(v: Variable) -> bytes:
    return as_f32_bytes(v.dtype, v.data)


def _as_f16(v: Variable) -> bytes:
    return as_f16_bytes(v.dtype, v.data)


def _scalar(v: Variable) -> int:
    if v.shape != ():
        raise ConversionError(f"a setting has the shape {v.shape}, not a single value")
    fmt = {"int8": "b", "int16": "h", "int32": "i"}.get(v.dtype)
    if fmt is None:
        raise ConversionError(f"a setting of type {v.dtype} is not an integer")
    return struct.unpack("<" + fmt, v.data)[0]


# ----------------------------------------------------------------------------
# The mapping from CTranslate2 names to whisper.cpp's


@dataclass(frozen=True)
class Fused:
    """A fused projection: the CTranslate2 prefix and the whisper.cpp prefixes of
    its parts, in row order."""
    source: str
    parts: tuple[str, ...]


def _layers(variables: dict[str, Variable], side: str) -> int:
    n = 0
    while f"{side}/layer_{n}/ffn/linear_0/weight" in variables:
        n += 1
    if n == 0:
        raise ConversionError(f"the model has no {side} layers")
    return n


def hparams_of(model: Ct2Model) -> HParams:
    v = model.variables

    def need(name: str) -> Variable:
        if name not in v:
            raise ConversionError(f"the model has no {name}")
        return v[name]

    enc_pos = need("encoder/position_encodings/encodings")
    dec_pos = need("decoder/position_encodings/encodings")
    embed = need("decoder/embeddings/weight")
    conv1 = need("encoder/conv1/weight")
    if len(enc_pos.shape) != 2 or len(dec_pos.shape) != 2 or len(embed.shape) != 2 or len(conv1.shape) != 3:
        raise ConversionError("the model's embeddings or convolution have unexpected ranks")
    if len(model.vocabulary) != embed.shape[0]:
        raise ConversionError(
            f"the vocabulary has {len(model.vocabulary)} tokens, the token embedding {embed.shape[0]} rows")
    return HParams(
        n_vocab=embed.shape[0],
        n_audio_ctx=enc_pos.shape[0],
        n_audio_state=enc_pos.shape[1],
        n_audio_head=_scalar(need("encoder/num_heads")),
        n_audio_layer=_layers(v, "encoder"),
        n_text_ctx=dec_pos.shape[0],
        n_text_state=dec_pos.shape[1],
        n_text_head=_scalar(need("decoder/num_heads")),
        n_text_layer=_layers(v, "decoder"),
        n_mels=conv1.shape[1],
        ftype=GGML_FTYPE_MOSTLY_F16,
    )


def _plain(hp: HParams) -> list[tuple[str, str]]:
    """Tensors copied one to one: (CTranslate2 prefix or name, whisper.cpp prefix or name).
    A prefix pair maps weight and bias (layer norms: gamma and beta)."""
    pairs = [
        ("encoder/conv1", "encoder.conv1"),
        ("encoder/conv2", "encoder.conv2"),
        ("encoder/layer_norm", "encoder.ln_post"),
        ("decoder/layer_norm", "decoder.ln"),
    ]
    for side, n in (("encoder", hp.n_audio_layer), ("decoder", hp.n_text_layer)):
        for i in range(n):
            src, dst = f"{side}/layer_{i}", f"{side}.blocks.{i}"
            pairs += [
                (f"{src}/self_attention/layer_norm", f"{dst}.attn_ln"),
                (f"{src}/self_attention/linear_1", f"{dst}.attn.out"),
                (f"{src}/ffn/layer_norm", f"{dst}.mlp_ln"),
                (f"{src}/ffn/linear_0", f"{dst}.mlp.0"),
                (f"{src}/ffn/linear_1", f"{dst}.mlp.2"),
            ]
            if side == "decoder":
                pairs += [
                    (f"{src}/attention/layer_norm", f"{dst}.cross_attn_ln"),
                    (f"{src}/attention/linear_0", f"{dst}.cross_attn.query"),
                    (f"{src}/attention/linear_2", f"{dst}.cross_attn.out"),
                ]
    return pairs


def fused_projections(hp: HParams) -> list[Fused]:
    fused = []
    for side, n in (("encoder", hp.n_audio_layer), ("decoder", hp.n_text_layer)):
        for i in range(n):
            src, dst = f"{side}/layer_{i}", f"{side}.blocks.{i}"
            fused.append(Fused(f"{src}/self_attention/linear_0", (f"{dst}.attn.query", f"{dst}.attn.key", f"{dst}.attn.value")))
            if side == "decoder":
                fused.append(Fused(f"{src}/attention/linear_1", (f"{dst}.cross_attn.key", f"{dst}.cross_attn.value")))
    return fused


def _is_key(ggml_prefix: str) -> bool:
    return ggml_prefix.endswith(".key")


def _tensor(name: str, shape: tuple[int, ...], v: Variable, as_f32: bool) -> Tensor:
    return tensor_of(name, shape, v.dtype, v.data, as_f32)


def ggml_tensors(model: Ct2Model, hp: HParams) -> list[Tensor]:
    """Every tensor of the GGML file, in the order written."""
    v = model.variables
    used: set[str] = set(IGNORED)

    def take(name: str) -> Variable:
        if name not in v:
            raise ConversionError(f"the model has no {name}")
        used.add(name)
        return v[name]

    for name, want in SETTINGS.items():
        if _scalar(take(name)) != want:
            raise ConversionError(f"{name} is {_scalar(v[name])}; whisper.cpp's Whisper needs {want}")
    if model.aliases.get("decoder/projection/weight") != "decoder/embeddings/weight" or len(model.aliases) != 1:
        raise ConversionError("the output projection is not the token embedding, as whisper.cpp needs")

    tensors = [
        _tensor("encoder.positional_embedding", v["encoder/position_encodings/encodings"].shape,
                take("encoder/position_encodings/encodings"), as_f32=True),
        _tensor("decoder.positional_embedding", v["decoder/position_encodings/encodings"].shape,
                take("decoder/position_encodings/encodings"), as_f32=True),
        _tensor("decoder.token_embedding.weight", v["decoder/embeddings/weight"].shape,
                take("decoder/embeddings/weight"), as_f32=False),
    ]
    for src, dst in _plain(hp):
        is_norm = src.endswith("layer_norm")
        weight = take(f"{src}/gamma" if is_norm else f"{src}/weight")
        bias = take(f"{src}/beta" if is_norm else f"{src}/bias")
        tensors.append(_tensor(f"{dst}.weight", weight.shape, weight, as_f32=len(weight.shape) < 2))
        # The convolution biases are [n, 1], to be added along the time axis.
        bias_shape = bias.shape + (1,) if src.startswith("encoder/conv") else bias.shape
        tensors.append(_tensor(f"{dst}.bias", bias_shape, bias, as_f32=True))

    for f in fused_projections(hp):
        weight, bias = take(f"{f.source}/weight"), take(f"{f.source}/bias")
        parts = len(f.parts)
        if len(weight.shape) != 2 or weight.shape[0] % parts or bias.shape != (weight.shape[0],):
            raise ConversionError(f"{f.source} has the shapes {weight.shape} and {bias.shape}, not {parts} fused projections")
        rows = weight.shape[0] // parts
        w_size = len(weight.data) // parts
        b_size = len(bias.data) // parts
        for k, dst in enumerate(f.parts):
            w_part = Variable((rows, weight.shape[1]), weight.dtype, weight.data[k * w_size:(k + 1) * w_size])
            b_part = Variable((rows,), bias.dtype, bias.data[k * b_size:(k + 1) * b_size])
            tensors.append(_tensor(f"{dst}.weight", w_part.shape, w_part, as_f32=False))
            if _is_key(dst):
                if not all_zero(b_part.dtype, b_part.data):
                    raise ConversionError(f"{f.source}/bias: the key projection's bias is not zero, "
                                          "and whisper.cpp's key projections have none")
                continue
            tensors.append(_tensor(f"{dst}.bias", b_part.shape, b_part, as_f32=True))

    refuse_unknown(v, used, "variables")
    return tensors


# ----------------------------------------------------------------------------
# Converting and checking


def convert(model_dir: Path, output: Path) -> None:
    model = read_ct2_model(model_dir)
    hp = hparams_of(model)
    write_ggml(output, hp, text_tokens(model.vocabulary), ggml_tensors(model, hp))


def _source_bytes(v: Variable, ggml_type: int) -> bytes:
    return _as_f32(v) if ggml_type == GGML_TYPE_F32 else _as_f16(v)


def check(model_dir: Path, output: Path) -> None:
    """Reads the GGML file back and compares it with the CTranslate2 model:
    header, filters, vocabulary, every tensor's name, shape, type and data, and
    that the split projections fused again give the source's bytes."""
    model = read_ct2_model(model_dir)
    got = read_ggml(output)
    want = hparams_of(model)
    check_structure(output, got, want, text_tokens(model.vocabulary))
    layout = expected_layout(want)

    v = model.variables
    compared = {"decoder.token_embedding.weight", "encoder.positional_embedding", "decoder.positional_embedding"}
    pairs = [("decoder/embeddings/weight", "decoder.token_embedding.weight"),
             ("encoder/position_encodings/encodings", "encoder.positional_embedding"),
             ("decoder/position_encodings/encodings", "decoder.positional_embedding")]
    for src, dst in _plain(want):
        is_norm = src.endswith("layer_norm")
        pairs += [(f"{src}/gamma" if is_norm else f"{src}/weight", f"{dst}.weight"),
                  (f"{src}/beta" if is_norm else f"{src}/bias", f"{dst}.bias")]
    for src, dst in pairs:
        if got.tensors[dst].data != _source_bytes(v[src], got.tensors[dst].ggml_type):
            raise ConversionError(f"{output}: {dst} differs from {src}")
        compared.add(dst)

    # Fusing the parts again, with the dropped key bias as zeros, gives the
    # source's bytes (the biases compared as 16-bit values, as stored).
    for f in fused_projections(want):
        weights = b"".join(got.tensors[f"{p}.weight"].data for p in f.parts)
        if weights != _as_f16(v[f"{f.source}/weight"]):
            raise ConversionError(f"{output}: the parts of {f.source}/weight fused again differ from it")
        source_bias = _as_f16(v[f"{f.source}/bias"])
        part_size = len(source_bias) // len(f.parts)
        fused_bias = b"".join(bytes(part_size) if _is_key(p) else f32_to_f16(memoryview(got.tensors[f"{p}.bias"].data))
                              for p in f.parts)
        if struct.unpack(f"<{len(fused_bias) // 2}e", fused_bias) != struct.unpack(f"<{len(source_bias) // 2}e", source_bias):
            raise ConversionError(f"{output}: the parts of {f.source}/bias fused again differ from it")
        compared.update(n for n in layout if any(n.startswith(p + ".") for p in f.parts))
    if compared != set(layout):
        raise ConversionError(f"{output}: tensors not compared with the source: {sorted(set(layout) - compared)[:3]}")


def main(argv: list[str]) -> int:
    return command_line("convert_ct2", "Convert a CTranslate2 Whisper model to a whisper.cpp GGML file.",
                        convert, check, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
