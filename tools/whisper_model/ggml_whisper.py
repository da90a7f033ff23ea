#!/usr/bin/env python3
"""What the Whisper converters share: whisper.cpp's GGML model file (its header,
mel filters, vocabulary and tensors; writing, reading back and the layout
whisper.cpp loads), the byte-level BPE alphabet and 16/32-bit float values.

whisper.cpp's file holds:
- the hyper-parameters, then the Slaney-style mel filter bank for 16 kHz audio
  and a 400-point FFT (80 bands x 201 bins), as the model was trained with;
- the byte-level BPE tokens before <|endoftext|>, as raw bytes (whisper.cpp
  adds the special and timestamp tokens itself);
- the tensors: 1-D tensors, the convolution biases (as [n, 1]) and both
  positional embeddings as 32-bit floats, matrices as 16-bit floats. The key
  projections have no bias, and the output projection is the token embedding.
Only the Python standard library is used.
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
from typing import Callable

GGML_MAGIC = 0x67676D6C  # "ggml"
GGML_TYPE_F32 = 0
GGML_TYPE_F16 = 1
GGML_FTYPE_MOSTLY_F16 = 1

SAMPLE_RATE = 16000
N_FFT = 400
N_FFT_BINS = N_FFT // 2 + 1
END_OF_TEXT = "<|endoftext|>"


class ConversionError(Exception):
    """The model cannot be converted, or a converted file does not check out."""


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
# Reading and converting values


class Reader:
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


def text_tokens(vocabulary: list[str]) -> list[bytes]:
    """The tokens before <|endoftext|> of a vocabulary in id order, as raw bytes."""
    try:
        end = vocabulary.index(END_OF_TEXT)
    except ValueError as e:
        raise ConversionError(f"the vocabulary has no {END_OF_TEXT} token") from e
    return [token_bytes(t) for t in vocabulary[:end]]


def f16_to_f32(data: memoryview) -> bytes:
    values = struct.unpack(f"<{len(data) // 2}e", data)
    return array.array("f", values).tobytes() if sys.byteorder == "little" else struct.pack(f"<{len(values)}f", *values)


def f32_to_f16(data: memoryview) -> bytes:
    return struct.pack(f"<{len(data) // 4}e", *struct.unpack(f"<{len(data) // 4}f", data))


def all_zero(dtype: str, data: memoryview) -> bool:
    """Whether 16- or 32-bit float values are all zero (negative zero too)."""
    fmt = "e" if dtype == "float16" else "f"
    return all(x == 0 for x in struct.unpack(f"<{len(data) // struct.calcsize(fmt)}{fmt}", data))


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
# The GGML file


@dataclass
class Tensor:
    name: str
    ne: tuple[int, ...]  # innermost dimension first, as GGML counts them
    ggml_type: int
    data: bytes


def refuse_unknown(names, used: set[str], kind: str) -> None:
    """Refuses a model holding what the converter did not map: dropping it could change the model."""
    if unknown := sorted(set(names) - used):
        raise ConversionError(f"the model holds {kind} this converter does not know: {', '.join(unknown[:5])}")


def tensor_of(name: str, shape: tuple[int, ...], dtype: str, data: memoryview, as_f32: bool) -> Tensor:
    """A GGML tensor from a source tensor of the given row-major shape (outermost
    dimension first) and type ("float16" or "float32")."""
    ne = tuple(reversed(shape))
    if as_f32:
        return Tensor(name, ne, GGML_TYPE_F32, as_f32_bytes(dtype, data))
    return Tensor(name, ne, GGML_TYPE_F16, as_f16_bytes(dtype, data))


def as_f32_bytes(dtype: str, data: memoryview) -> bytes:
    if dtype == "float16":
        return f16_to_f32(data)
    if dtype == "float32":
        return bytes(data)
    raise ConversionError(f"a weight of type {dtype} cannot be converted")


def as_f16_bytes(dtype: str, data: memoryview) -> bytes:
    if dtype == "float16":
        return bytes(data)
    if dtype == "float32":
        return f32_to_f16(data)
    raise ConversionError(f"a weight of type {dtype} cannot be converted")


def write_ggml(output: Path, hp: HParams, tokens: list[bytes], tensors: list[Tensor]) -> None:
    """Writes the GGML file next to output and renames it into place. The tensors
    go in the order of whisper.cpp's layout, so that the same weights give the same
    file whichever format they came from."""
    order = {name: i for i, name in enumerate(expected_layout(hp))}
    if unknown := [t.name for t in tensors if t.name not in order]:
        raise ConversionError(f"tensors whisper.cpp does not load: {', '.join(unknown[:3])}")
    tensors = sorted(tensors, key=lambda t: order[t.name])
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
    r = Reader(data, str(path))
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


def check_structure(output: Path, got: GgmlFile, want: HParams, tokens: list[bytes]) -> None:
    """The read-back file has the expected header, mel filters and vocabulary, and
    exactly the tensors whisper.cpp loads, each of the right shape and type."""
    if got.hparams != want:
        raise ConversionError(f"{output}: hyper-parameters {got.hparams.values()}, expected {want.values()}")
    if (got.n_mel, got.n_fft) != (want.n_mels, N_FFT_BINS) or got.filters != mel_filters(want.n_mels):
        raise ConversionError(f"{output}: the mel filters differ from the Slaney bank")
    if got.tokens != tokens:
        raise ConversionError(f"{output}: the vocabulary differs from the model's text tokens")
    layout = expected_layout(want)
    if set(got.tensors) != set(layout):
        missing, extra = sorted(set(layout) - set(got.tensors)), sorted(set(got.tensors) - set(layout))
        raise ConversionError(f"{output}: tensors missing {missing[:3]}, unexpected {extra[:3]}")
    for name, (ne, ggml_type) in layout.items():
        t = got.tensors[name]
        if (t.ne, t.ggml_type) != (ne, ggml_type):
            raise ConversionError(f"{output}: {name} is {t.ne} of type {t.ggml_type}, expected {ne} of type {ggml_type}")


def command_line(program: str, description: str, convert: Callable[[Path, Path], None],
                 check: Callable[[Path, Path], None], argv: list[str]) -> int:
    """A converter's command line: MODEL_DIR OUTPUT converts, then checks;
    --check MODEL_DIR OUTPUT only checks an existing file."""
    parser = argparse.ArgumentParser(prog=program, description=description)
    parser.add_argument("--check", action="store_true", help="only check an existing GGML file against the model")
    parser.add_argument("model_dir", type=Path)
    parser.add_argument("output", type=Path)
    args = parser.parse_args(argv)
    try:
        if not args.check:
            convert(args.model_dir, args.output)
        check(args.model_dir, args.output)
    except ConversionError as e:
        print(f"{program}: {e}", file=sys.stderr)
        return 1
    return 0
