#!/usr/bin/env python3
"""Converts a Whisper model as published on a model hub for the transformers
library into a GGML file for whisper.cpp, then reads the result back and checks
it against the source.

    convert_hf.py MODEL_DIR OUTPUT           convert, then check
    convert_hf.py --check MODEL_DIR OUTPUT   only check an existing file

MODEL_DIR holds model.safetensors, config.json, vocab.json and, where the
publisher has one, added_tokens.json (some models, large-v3-turbo among them,
keep <|endoftext|> there rather than in vocab.json). Only the Python
standard library is used; nothing in the model directory is executed (the
safetensors format is a JSON header and raw little-endian tensor data).

What the conversion does, and why:
- The hub's tensor names are mapped to whisper.cpp's one to one; the hub also
  keeps the query, key and value projections apart.
- whisper.cpp's key projections have no bias. The hub's files store none; one
  that is there is dropped if it is zero and refused otherwise.
- The output projection is tied to the token embedding, as whisper.cpp needs:
  a separate one is accepted only when it equals the embedding.
- 32-bit matrices are rounded to 16-bit floats, as whisper.cpp's files hold them.
The GGML file itself is described in ggml_whisper.py.
"""

from __future__ import annotations

import json
import math
import struct
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ggml_whisper import (GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F32, ConversionError, HParams, Tensor,  # noqa: E402
                          all_zero, as_f16_bytes, as_f32_bytes, check_structure, command_line, expected_layout,
                          read_ggml, refuse_unknown, tensor_of, text_tokens, write_ggml)

SAFETENSORS_DTYPES = {"F32": ("float32", 4), "F16": ("float16", 2)}
# config.json's settings that whisper.cpp's fixed architecture needs.
SETTINGS = {"model_type": "whisper", "activation_function": "gelu", "scale_embedding": False}
TIED_OUTPUT = "proj_out.weight"
VOCAB = "vocab.json"
ADDED_TOKENS = "added_tokens.json"


@dataclass
class Source:
    shape: tuple[int, ...]
    dtype: str
    data: memoryview


@dataclass
class HubModel:
    tensors: dict[str, Source]
    config: dict
    vocabulary: list[str]


# ----------------------------------------------------------------------------
# Reading the hub's folder


def _read_json(path: Path):
    try:
        return json.loads(path.read_bytes())
    except OSError as e:
        raise ConversionError(f"cannot read {path}: {e.strerror}") from e
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ConversionError(f"{path} is not valid JSON: {e}") from e


def read_safetensors(path: Path) -> dict[str, Source]:
    try:
        data = memoryview(path.read_bytes())
    except OSError as e:
        raise ConversionError(f"cannot read {path}: {e.strerror}") from e
    if len(data) < 8:
        raise ConversionError(f"{path} is too short for a safetensors file")
    header_size = struct.unpack("<Q", data[:8])[0]
    if header_size > len(data) - 8:
        raise ConversionError(f"{path}: the header of {header_size} bytes runs past the end of the file")
    try:
        header = json.loads(bytes(data[8:8 + header_size]))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ConversionError(f"{path}: the header is not valid JSON: {e}") from e
    if not isinstance(header, dict):
        raise ConversionError(f"{path}: the header is not a JSON object")
    body = data[8 + header_size:]
    tensors: dict[str, Source] = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        try:
            dtype, shape, (begin, end) = entry["dtype"], tuple(entry["shape"]), entry["data_offsets"]
        except (TypeError, KeyError, ValueError) as e:
            raise ConversionError(f"{path}: the entry of {name} is malformed") from e
        if dtype not in SAFETENSORS_DTYPES:
            raise ConversionError(f"{path}: {name} has the data type {dtype}, not F32 or F16")
        kind, size = SAFETENSORS_DTYPES[dtype]
        if not all(isinstance(n, int) and n >= 0 for n in (*shape, begin, end)):
            raise ConversionError(f"{path}: the entry of {name} is malformed")
        if begin > end or end > len(body) or end - begin != math.prod(shape) * size:
            raise ConversionError(f"{path}: {name} does not hold {math.prod(shape)} {kind} values inside the file")
        tensors[name] = Source(shape, kind, body[begin:end])
    return tensors


def _token_ids(path: Path) -> dict[str, int]:
    tokens = _read_json(path)
    if not isinstance(tokens, dict) or not all(isinstance(i, int) and not isinstance(i, bool) for i in tokens.values()):
        raise ConversionError(f"{path} does not map tokens to ids")
    return tokens


def read_vocabulary(model_dir: Path) -> list[str]:
    """The tokens of vocab.json and of added_tokens.json (when there is one) in id
    order; together their ids must run from 0 without a gap, and a token in both
    must have the same id in both."""
    vocab_path, added_path = model_dir / VOCAB, model_dir / ADDED_TOKENS
    tokens = _token_ids(vocab_path)
    sources = str(vocab_path)
    if added_path.exists():
        sources += f" and {ADDED_TOKENS}"
        for token, i in _token_ids(added_path).items():
            if tokens.setdefault(token, i) != i:
                raise ConversionError(f"{added_path}: {token!r} has the id {i}, {VOCAB} gives it {tokens[token]}")
    by_id = {i: t for t, i in tokens.items()}
    if sorted(by_id) != list(range(len(tokens))):
        raise ConversionError(f"{sources}: the token ids do not run from 0 to {len(tokens) - 1} once each")
    return [by_id[i] for i in range(len(tokens))]


def read_hub_model(model_dir: Path) -> HubModel:
    config = _read_json(model_dir / "config.json")
    if not isinstance(config, dict):
        raise ConversionError(f"{model_dir / 'config.json'} is not a JSON object")
    return HubModel(read_safetensors(model_dir / "model.safetensors"), config,
                    read_vocabulary(model_dir))


# ----------------------------------------------------------------------------
# The mapping from the hub's names to whisper.cpp's


def hparams_of(model: HubModel) -> HParams:
    c = model.config
    for key, want in SETTINGS.items():
        if c.get(key) != want:
            raise ConversionError(f"config.json: {key} is {c.get(key)!r}; whisper.cpp's Whisper needs {want!r}")
    keys = ("vocab_size", "max_source_positions", "d_model", "encoder_attention_heads", "encoder_layers",
            "max_target_positions", "decoder_attention_heads", "decoder_layers", "num_mel_bins")
    for key in keys:
        if not isinstance(c.get(key), int) or isinstance(c.get(key), bool) or c[key] <= 0:
            raise ConversionError(f"config.json: {key} is {c.get(key)!r}, not a positive whole number")
    return HParams(
        n_vocab=c["vocab_size"],
        n_audio_ctx=c["max_source_positions"],
        n_audio_state=c["d_model"],
        n_audio_head=c["encoder_attention_heads"],
        n_audio_layer=c["encoder_layers"],
        n_text_ctx=c["max_target_positions"],
        n_text_state=c["d_model"],
        n_text_head=c["decoder_attention_heads"],
        n_text_layer=c["decoder_layers"],
        n_mels=c["num_mel_bins"],
        ftype=GGML_FTYPE_MOSTLY_F16,
    )


def name_map(hp: HParams) -> dict[str, str]:
    """whisper.cpp's name -> the hub's, for every tensor whisper.cpp loads."""
    names = {
        "encoder.positional_embedding": "model.encoder.embed_positions.weight",
        "decoder.positional_embedding": "model.decoder.embed_positions.weight",
        "decoder.token_embedding.weight": "model.decoder.embed_tokens.weight",
    }
    prefixes = [("encoder.conv1", "model.encoder.conv1"), ("encoder.conv2", "model.encoder.conv2"),
                ("encoder.ln_post", "model.encoder.layer_norm"), ("decoder.ln", "model.decoder.layer_norm")]
    for side, n in (("encoder", hp.n_audio_layer), ("decoder", hp.n_text_layer)):
        attentions = [("attn", "self_attn")] + ([("cross_attn", "encoder_attn")] if side == "decoder" else [])
        for i in range(n):
            dst, src = f"{side}.blocks.{i}", f"model.{side}.layers.{i}"
            prefixes += [(f"{dst}.mlp_ln", f"{src}.final_layer_norm"), (f"{dst}.mlp.0", f"{src}.fc1"),
                         (f"{dst}.mlp.2", f"{src}.fc2")]
            for ggml_att, hub_att in attentions:
                prefixes += [(f"{dst}.{ggml_att}_ln", f"{src}.{hub_att}_layer_norm")]
                prefixes += [(f"{dst}.{ggml_att}.{p}", f"{src}.{hub_att}.{q}_proj")
                             for p, q in (("query", "q"), ("key", "k"), ("value", "v"), ("out", "out"))]
    for dst, src in prefixes:
        names[f"{dst}.weight"] = f"{src}.weight"
        names[f"{dst}.bias"] = f"{src}.bias"
    layout = expected_layout(hp)
    return {dst: src for dst, src in names.items() if dst in layout}


def ggml_tensors(model: HubModel, hp: HParams) -> list[Tensor]:
    """Every tensor of the GGML file, in the order of whisper.cpp's layout."""
    t = model.tensors
    names = name_map(hp)
    used: set[str] = set()
    tensors = []
    for dst, (ne, ggml_type) in expected_layout(hp).items():
        src = names[dst]
        if src not in t:
            raise ConversionError(f"the model has no {src}")
        s, shape = t[src], tuple(reversed(ne))
        # The convolution biases are [n] on the hub and [n, 1] in whisper.cpp.
        if s.shape != shape and s.shape + (1,) != shape:
            raise ConversionError(f"{src} has the shape {list(s.shape)}; whisper.cpp needs {list(shape)}")
        used.add(src)
        tensors.append(tensor_of(dst, shape, s.dtype, s.data, as_f32=ggml_type == GGML_TYPE_F32))

    for side, n in (("encoder", hp.n_audio_layer), ("decoder", hp.n_text_layer)):
        for i in range(n):
            for att in ("self_attn", "encoder_attn") if side == "decoder" else ("self_attn",):
                key_bias = f"model.{side}.layers.{i}.{att}.k_proj.bias"
                if key_bias in t:
                    if not all_zero(t[key_bias].dtype, t[key_bias].data):
                        raise ConversionError(f"{key_bias}: the key projection's bias is not zero, "
                                              "and whisper.cpp's key projections have none")
                    used.add(key_bias)
    if TIED_OUTPUT in t:
        embedding = t["model.decoder.embed_tokens.weight"]
        output = t[TIED_OUTPUT]
        if output.shape != embedding.shape or as_f32_bytes(output.dtype, output.data) != as_f32_bytes(
                embedding.dtype, embedding.data):
            raise ConversionError("the output projection is not the token embedding, as whisper.cpp needs")
        used.add(TIED_OUTPUT)

    refuse_unknown(t, used, "tensors")
    return tensors


# ----------------------------------------------------------------------------
# Converting and checking


def convert(model_dir: Path, output: Path) -> None:
    model = read_hub_model(model_dir)
    hp = hparams_of(model)
    if len(model.vocabulary) > hp.n_vocab:
        raise ConversionError(f"the vocabulary has {len(model.vocabulary)} tokens, more than the model's {hp.n_vocab}")
    write_ggml(output, hp, text_tokens(model.vocabulary), ggml_tensors(model, hp))


def check(model_dir: Path, output: Path) -> None:
    """Reads the GGML file back and compares it with the hub's model: header,
    filters, vocabulary, and every tensor's name, shape, type and data."""
    model = read_hub_model(model_dir)
    got = read_ggml(output)
    want = hparams_of(model)
    check_structure(output, got, want, text_tokens(model.vocabulary))
    for dst, src in name_map(want).items():
        tensor, source = got.tensors[dst], model.tensors[src]
        convert_to = as_f32_bytes if tensor.ggml_type == GGML_TYPE_F32 else as_f16_bytes
        if tensor.data != convert_to(source.dtype, source.data):
            raise ConversionError(f"{output}: {dst} differs from {src}")


def main(argv: list[str]) -> int:
    return command_line("convert_hf", "Convert a model hub's Whisper model to a whisper.cpp GGML file.",
                        convert, check, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
