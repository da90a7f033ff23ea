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
- 1-D tensors, the convolution biases (as [n, 1]) and both positional
  embeddings are written as 32-bit floats; matrices stay 16-bit floats.
- The vocabulary holds the byte-level BPE tokens before <|endoftext|>, as raw
  bytes; whisper.cpp adds the special and timestamp tokens itself.
- The mel filter bank is the Slaney-style bank for 16 kHz audio and a 400-point
  FFT (80 bands x 201 bins), as the model was trained with.
"""

from __future__ import annotations

import argparse
import array
import math
import os
import struct
import sys
from dataclasses import dataclass
from pathlib import Path

GGML_MAGIC = 0x67676D6C  # "ggml"
GGML_TYPE_F32 = 0
GGML_TYPE_F16 = 1
GGML_FTYPE_MOSTLY_F16 = 1

# CTranslate2's binary format as this converter knows it.
CT2_BINARY_VERSION = 6
CT2_SPEC_NAME = "WhisperSpec"
CT2_DTYPES = {0: ("float32", 4), 1: ("int8", 1), 2: ("int16", 2), 3: ("int32", 4), 4: ("float16", 2)}
# The activation CTranslate2 names by this number is GELU, the one whisper.cpp uses.
CT2_ACTIVATION_GELU = 3

SAMPLE_RATE = 16000
N_FFT = 400
N_FFT_BINS = N_FFT // 2 + 1
END_OF_TEXT = "<|endoftext|>"

# Settings stored as variables, and the values whisper.cpp's fixed architecture has.
SETTINGS = {
    "decoder/activation": CT2_ACTIVATION_GELU,
    "decoder/alibi": 0,
    "decoder/pre_norm": 1,
    "decoder/scale_embeddings": 0,
    "decoder/start_from_zero_embedding": 0,
}
# Settings whisper.cpp does not use (timestamps alignment), or that are read as
# hyper-parameters.
IGNORED = {"decoder/alignment_heads", "decoder/alignment_layer", "decoder/num_heads", "encoder/num_heads"}


class ConversionError(Exception):
    """The model cannot be converted, or a converted file does not check out."""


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


@dataclass(frozen=True)
class HParams:
    n_vocab: int
    n_audio_ctx: int
    n_audio_state: int
    n_audio_head: int
    n_audio_layer: int
    n_text_ctx: int
    n_text_state: int
    n_text_head: int
    n_text_layer: int
    n_mels: int
    ftype: int

    def values(self) -> tuple[int, ...]:
        return (self.n_vocab, self.n_audio_ctx, self.n_audio_state, self.n_audio_head, self.n_audio_layer,
                self.n_text_ctx, self.n_text_state, self.n_text_head, self.n_text_layer, self.n_mels, self.ftype)


# ----------------------------------------------------------------------------
# Reading the CTranslate2 directory


class _Reader:
    """Reads little-endian values from a buffer, refusing to run past its end."""

    def __init__(self, data: memoryview, what: str):
        self.data = data
        self.offset = 0
        self.what = what

    def take(self, n: int) -> memoryview:
        if n < 0 or self.offset + n > len(self.data):
            raise ConversionError(f"{self.what}: cut short at byte {self.offset} (wanted {n} more bytes)")
        chunk = self.data[self.offset:self.offset + n]
        self.offset += n
        return chunk

    def unpack(self, fmt: str):
        values = struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))
        return values[0] if len(values) == 1 else values

    def string(self) -> str:
        raw = bytes(self.take(self.unpack("H")))
        if not raw.endswith(b"\0"):
            raise ConversionError(f"{self.what}: a name at byte {self.offset} is not terminated")
        try:
            return raw[:-1].decode("utf-8")
        except UnicodeDecodeError as e:
            raise ConversionError(f"{self.what}: a name at byte {self.offset} is not UTF-8") from e


def read_ct2_model(model_dir: Path) -> Ct2Model:
    path = model_dir / "model.bin"
    try:
        data = memoryview(path.read_bytes())
    except OSError as e:
        raise ConversionError(f"cannot read {path}: {e.strerror}") from e
    r = _Reader(data, str(path))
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


def _byte_level_alphabet() -> dict[str, int]:
    """The characters byte-level BPE writes for each byte value: printable
    Latin-1 bytes stand for themselves, the others for code points from 256 up,
    in byte order."""
    direct = [*range(ord("!"), ord("~") + 1), *range(ord("\xa1"), ord("\xac") + 1), *range(ord("\xae"), ord("\xff") + 1)]
    alphabet = {chr(b): b for b in direct}
    extra = 0
    for b in range(256):
        if b not in direct:
            alphabet[chr(256 + extra)] = b
            extra += 1
    return alphabet


BYTE_LEVEL = _byte_level_alphabet()


def token_bytes(token: str) -> bytes:
    try:
        return bytes(BYTE_LEVEL[c] for c in token)
    except KeyError as e:
        raise ConversionError(f"vocabulary token {token!r} is not byte-level BPE") from e


def text_tokens(model: Ct2Model) -> list[bytes]:
    """The tokens before <|endoftext|>, as raw bytes."""
    try:
        end = model.vocabulary.index(END_OF_TEXT)
    except ValueError as e:
        raise ConversionError(f"the vocabulary has no {END_OF_TEXT} token") from e
    return [token_bytes(t) for t in model.vocabulary[:end]]


# ----------------------------------------------------------------------------
# Values


def f16_to_f32(data: memoryview) -> bytes:
    values = struct.unpack(f"<{len(data) // 2}e", data)
    return array.array("f", values).tobytes() if sys.byteorder == "little" else struct.pack(f"<{len(values)}f", *values)


def f32_to_f16(data: memoryview) -> bytes:
    return struct.pack(f"<{len(data) // 4}e", *struct.unpack(f"<{len(data) // 4}f", data))


def _as_f32(v: Variable) -> bytes:
    if v.dtype == "float16":
        return f16_to_f32(v.data)
    if v.dtype == "float32":
        return bytes(v.data)
    raise ConversionError(f"a weight of type {v.dtype} cannot be converted")


def _as_f16(v: Variable) -> bytes:
    if v.dtype == "float16":
        return bytes(v.data)
    if v.dtype == "float32":
        return f32_to_f16(v.data)
    raise ConversionError(f"a weight of type {v.dtype} cannot be converted")


def _scalar(v: Variable) -> int:
    if v.shape != ():
        raise ConversionError(f"a setting has the shape {v.shape}, not a single value")
    fmt = {"int8": "b", "int16": "h", "int32": "i"}.get(v.dtype)
    if fmt is None:
        raise ConversionError(f"a setting of type {v.dtype} is not an integer")
    return struct.unpack("<" + fmt, v.data)[0]


def _all_zero(v: Variable) -> bool:
    if v.dtype == "float16":
        return all(x == 0 for x in struct.unpack(f"<{len(v.data) // 2}e", v.data))
    return all(x == 0 for x in struct.unpack(f"<{len(v.data) // 4}f", v.data))


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def mel_filters(n_mels: int) -> bytes:
    """The Slaney-style mel filter bank (area-normalised triangles on the Slaney
    mel scale, 0 Hz to Nyquist) for 16 kHz audio and a 400-point FFT, band by band,
    as 32-bit floats. The triangle is rounded to 32 bits before the area
    normalisation and again after it, as the published filters were computed."""
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    log_step = math.log(6.4) / 27.0

    def hz_to_mel(hz: float) -> float:
        return min_log_mel + math.log(hz / min_log_hz) / log_step if hz >= min_log_hz else hz / f_sp

    def mel_to_hz(mel: float) -> float:
        return min_log_hz * math.exp(log_step * (mel - min_log_mel)) if mel >= min_log_mel else f_sp * mel

    top = hz_to_mel(SAMPLE_RATE / 2)
    step = top / (n_mels + 1)
    edges = [mel_to_hz(i * step) for i in range(n_mels + 1)] + [mel_to_hz(top)]
    bins = [k * (SAMPLE_RATE / 2 / (N_FFT_BINS - 1)) for k in range(N_FFT_BINS)]
    out = array.array("f")
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        norm = 2.0 / (hi - lo)
        for f in bins:
            rising = (f - lo) / (mid - lo)
            falling = (hi - f) / (hi - mid)
            out.append(_f32(_f32(max(0.0, min(rising, falling))) * norm))
    if sys.byteorder != "little":
        out.byteswap()
    return out.tobytes()


# ----------------------------------------------------------------------------
# The mapping from CTranslate2 names to whisper.cpp's


@dataclass
class Tensor:
    name: str
    ne: tuple[int, ...]  # innermost dimension first, as GGML counts them
    ggml_type: int
    data: bytes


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
    ne = tuple(reversed(shape))
    if as_f32:
        return Tensor(name, ne, GGML_TYPE_F32, _as_f32(v))
    return Tensor(name, ne, GGML_TYPE_F16, _as_f16(v))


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
                if not _all_zero(b_part):
                    raise ConversionError(f"{f.source}/bias: the key projection's bias is not zero, "
                                          "and whisper.cpp's key projections have none")
                continue
            tensors.append(_tensor(f"{dst}.bias", b_part.shape, b_part, as_f32=True))

    unknown = sorted(set(v) - used)
    if unknown:
        raise ConversionError(f"the model holds variables this converter does not know: {', '.join(unknown[:5])}")
    return tensors


# ----------------------------------------------------------------------------
# Writing and checking GGML


def convert(model_dir: Path, output: Path) -> None:
    """Writes the GGML file next to output and renames it into place."""
    model = read_ct2_model(model_dir)
    hp = hparams_of(model)
    tokens = text_tokens(model)
    tensors = ggml_tensors(model, hp)
    partial = output.with_name(output.name + ".tmp")
    try:
        with open(partial, "wb") as out:
            out.write(struct.pack("<I", GGML_MAGIC))
            out.write(struct.pack("<11i", *hp.values()))
            out.write(struct.pack("<ii", hp.n_mels, N_FFT_BINS))
            out.write(mel_filters(hp.n_mels))
            out.write(struct.pack("<i", len(tokens)))
            for t in tokens:
                out.write(struct.pack("<I", len(t)))
                out.write(t)
            for t in tensors:
                name = t.name.encode()
                out.write(struct.pack("<iii", len(t.ne), len(name), t.ggml_type))
                out.write(struct.pack(f"<{len(t.ne)}i", *t.ne))
                out.write(name)
                out.write(t.data)
        os.replace(partial, output)
    except OSError as e:
        partial.unlink(missing_ok=True)
        raise ConversionError(f"cannot write {output}: {e.strerror}") from e


@dataclass
class GgmlFile:
    hparams: HParams
    n_mel: int
    n_fft: int
    filters: bytes
    tokens: list[bytes]
    tensors: dict[str, Tensor]


def read_ggml(path: Path) -> GgmlFile:
    try:
        data = memoryview(path.read_bytes())
    except OSError as e:
        raise ConversionError(f"cannot read {path}: {e.strerror}") from e
    r = _Reader(data, str(path))
    if r.unpack("I") != GGML_MAGIC:
        raise ConversionError(f"{path} is not a GGML file")
    hp = HParams(*r.unpack("11i"))
    n_mel, n_fft = r.unpack("ii")
    filters = bytes(r.take(n_mel * n_fft * 4))
    tokens = [bytes(r.take(r.unpack("I"))) for _ in range(r.unpack("i"))]
    tensors: dict[str, Tensor] = {}
    while r.offset < len(data):
        n_dims, name_len, ggml_type = r.unpack("iii")
        ne = tuple(r.unpack("i") for _ in range(n_dims))
        name = bytes(r.take(name_len)).decode("utf-8", "replace")
        size = {GGML_TYPE_F32: 4, GGML_TYPE_F16: 2}.get(ggml_type)
        if size is None:
            raise ConversionError(f"{path}: {name} has the tensor type {ggml_type}")
        if name in tensors:
            raise ConversionError(f"{path}: {name} is stored twice")
        tensors[name] = Tensor(name, ne, ggml_type, bytes(r.take(math.prod(ne) * size)))
    return GgmlFile(hp, n_mel, n_fft, filters, tokens, tensors)


def expected_layout(hp: HParams) -> dict[str, tuple[tuple[int, ...], int]]:
    """Every tensor whisper.cpp loads for these hyper-parameters: name -> (ne, type)."""
    a, t, ff_a, ff_t = hp.n_audio_state, hp.n_text_state, 4 * hp.n_audio_state, 4 * hp.n_text_state
    F32, F16 = GGML_TYPE_F32, GGML_TYPE_F16
    layout = {
        "encoder.positional_embedding": ((a, hp.n_audio_ctx), F32),
        "encoder.conv1.weight": ((3, hp.n_mels, a), F16),
        "encoder.conv1.bias": ((1, a), F32),
        "encoder.conv2.weight": ((3, a, a), F16),
        "encoder.conv2.bias": ((1, a), F32),
        "encoder.ln_post.weight": ((a,), F32),
        "encoder.ln_post.bias": ((a,), F32),
        "decoder.positional_embedding": ((t, hp.n_text_ctx), F32),
        "decoder.token_embedding.weight": ((t, hp.n_vocab), F16),
        "decoder.ln.weight": ((t,), F32),
        "decoder.ln.bias": ((t,), F32),
    }

    def block(prefix: str, d: int, ff: int, attentions: tuple[str, ...]) -> None:
        layout.update({
            f"{prefix}.mlp_ln.weight": ((d,), F32), f"{prefix}.mlp_ln.bias": ((d,), F32),
            f"{prefix}.mlp.0.weight": ((d, ff), F16), f"{prefix}.mlp.0.bias": ((ff,), F32),
            f"{prefix}.mlp.2.weight": ((ff, d), F16), f"{prefix}.mlp.2.bias": ((d,), F32),
        })
        for att in attentions:
            layout.update({
                f"{prefix}.{att}_ln.weight": ((d,), F32), f"{prefix}.{att}_ln.bias": ((d,), F32),
                f"{prefix}.{att}.query.weight": ((d, d), F16), f"{prefix}.{att}.query.bias": ((d,), F32),
                f"{prefix}.{att}.key.weight": ((d, d), F16),
                f"{prefix}.{att}.value.weight": ((d, d), F16), f"{prefix}.{att}.value.bias": ((d,), F32),
                f"{prefix}.{att}.out.weight": ((d, d), F16), f"{prefix}.{att}.out.bias": ((d,), F32),
            })

    for i in range(hp.n_audio_layer):
        block(f"encoder.blocks.{i}", a, ff_a, ("attn",))
    for i in range(hp.n_text_layer):
        block(f"decoder.blocks.{i}", t, ff_t, ("attn", "cross_attn"))
    return layout


def _source_bytes(v: Variable, ggml_type: int) -> bytes:
    return _as_f32(v) if ggml_type == GGML_TYPE_F32 else _as_f16(v)


def check(model_dir: Path, output: Path) -> None:
    """Reads the GGML file back and compares it with the CTranslate2 model:
    header, filters, vocabulary, every tensor's name, shape, type and data, and
    that the split projections fused again give the source's bytes."""
    model = read_ct2_model(model_dir)
    got = read_ggml(output)
    want = hparams_of(model)
    if got.hparams != want:
        raise ConversionError(f"{output}: hyper-parameters {got.hparams.values()}, expected {want.values()}")
    if (got.n_mel, got.n_fft) != (want.n_mels, N_FFT_BINS) or got.filters != mel_filters(want.n_mels):
        raise ConversionError(f"{output}: the mel filters differ from the Slaney bank")
    if got.tokens != text_tokens(model):
        raise ConversionError(f"{output}: the vocabulary differs from the model's text tokens")

    layout = expected_layout(want)
    if set(got.tensors) != set(layout):
        missing, extra = sorted(set(layout) - set(got.tensors)), sorted(set(got.tensors) - set(layout))
        raise ConversionError(f"{output}: tensors missing {missing[:3]}, unexpected {extra[:3]}")
    for name, (ne, ggml_type) in layout.items():
        t = got.tensors[name]
        if (t.ne, t.ggml_type) != (ne, ggml_type):
            raise ConversionError(f"{output}: {name} is {t.ne} of type {t.ggml_type}, expected {ne} of type {ggml_type}")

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
    parser = argparse.ArgumentParser(description="Convert a CTranslate2 Whisper model to a whisper.cpp GGML file.")
    parser.add_argument("--check", action="store_true", help="only check an existing GGML file against the model")
    parser.add_argument("model_dir", type=Path)
    parser.add_argument("output", type=Path)
    args = parser.parse_args(argv)
    try:
        if not args.check:
            convert(args.model_dir, args.output)
        check(args.model_dir, args.output)
    except ConversionError as e:
        print(f"convert_ct2: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
