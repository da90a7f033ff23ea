"""Makes the CTranslate2 copy of a model hub's Whisper model for the speech
benchmark's faster-whisper, where no published copy exists, with CTranslate2's own
model specification (it runs in the benchmark's virtual environment, which has
ctranslate2 and numpy; torch and transformers are not needed):

    convert_hf_ct2.py MODEL_DIR OUTPUT_DIR

MODEL_DIR is a folder that test_model.py downloaded and checked (model.safetensors,
config.json, vocab.json, added_tokens.json, generation_config.json,
tokenizer.json). The weights are stored as 16-bit floats, as in the published
copies; test_model.py uses the result only once it converts to the very same GGML
file as the hub's model does, byte for byte.
"""

from __future__ import annotations

import json
import shutil
import sys
from pathlib import Path

import numpy
from ctranslate2.converters import utils
from ctranslate2.specs import common_spec, whisper_spec

sys.path.insert(0, str(Path(__file__).resolve().parent))
import convert_hf  # noqa: E402


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: convert_hf_ct2.py MODEL_DIR OUTPUT_DIR", file=sys.stderr)
        return 2
    model_dir, output = Path(argv[0]), Path(argv[1])
    hub = convert_hf.read_hub_model(model_dir)
    c = hub.config
    tensors = {name: numpy.frombuffer(s.data, dtype=s.dtype).reshape(s.shape) for name, s in hub.tensors.items()}

    def linear(spec, prefix: str) -> None:
        spec.weight = tensors[f"{prefix}.weight"]
        if f"{prefix}.bias" in tensors:
            spec.bias = tensors[f"{prefix}.bias"]

    def norm(spec, prefix: str) -> None:
        spec.gamma, spec.beta = tensors[f"{prefix}.weight"], tensors[f"{prefix}.bias"]

    def attention(spec, prefix: str, fused_self: bool) -> None:
        # The key projection has no bias; fusing fills it with zeros.
        parts = [common_spec.LinearSpec() for _ in range(3)]
        for part, name in zip(parts, ("q_proj", "k_proj", "v_proj")):
            linear(part, f"{prefix}.{name}")
        if fused_self:
            utils.fuse_linear(spec.linear[0], parts)
        else:
            utils.fuse_linear(spec.linear[0], parts[:1])
            utils.fuse_linear(spec.linear[1], parts[1:])
        linear(spec.linear[-1], f"{prefix}.out_proj")

    spec = whisper_spec.WhisperSpec(c["encoder_layers"], c["encoder_attention_heads"], c["decoder_layers"],
                                    c["decoder_attention_heads"])
    enc, dec = spec.encoder, spec.decoder
    linear(enc.conv1, "model.encoder.conv1")
    linear(enc.conv2, "model.encoder.conv2")
    enc.position_encodings.encodings = tensors["model.encoder.embed_positions.weight"]
    norm(enc.layer_norm, "model.encoder.layer_norm")
    dec.embeddings.weight = tensors["model.decoder.embed_tokens.weight"]
    dec.position_encodings.encodings = tensors["model.decoder.embed_positions.weight"]
    norm(dec.layer_norm, "model.decoder.layer_norm")
    dec.projection.weight = tensors["model.decoder.embed_tokens.weight"]
    for side, layers in (("encoder", enc.layer), ("decoder", dec.layer)):
        for i, layer in enumerate(layers):
            p = f"model.{side}.layers.{i}"
            attention(layer.self_attention, f"{p}.self_attn", fused_self=True)
            norm(layer.self_attention.layer_norm, f"{p}.self_attn_layer_norm")
            if side == "decoder":
                attention(layer.attention, f"{p}.encoder_attn", fused_self=False)
                norm(layer.attention.layer_norm, f"{p}.encoder_attn_layer_norm")
            linear(layer.ffn.linear_0, f"{p}.fc1")
            linear(layer.ffn.linear_1, f"{p}.fc2")
            norm(layer.ffn.layer_norm, f"{p}.final_layer_norm")

    generation = json.loads((model_dir / "generation_config.json").read_text(encoding="utf-8"))
    spec.config.suppress_ids = generation["suppress_tokens"]
    spec.config.suppress_ids_begin = generation["begin_suppress_tokens"]
    spec.config.alignment_heads = generation["alignment_heads"]
    spec.config.lang_ids = sorted(generation.get("lang_to_id", {}).values())
    # The hub's tokens, then the timestamp tokens that the tokenizer makes up.
    tokens = hub.vocabulary + ["<|%.2f|>" % (i * 0.02) for i in range(c["vocab_size"] - len(hub.vocabulary))]
    spec.register_vocabulary(tokens)
    spec.validate()
    spec.optimize(quantization="float16")
    output.mkdir(parents=True, exist_ok=True)
    spec.save(str(output))
    # The GGML converter reads the vocabulary one token a line.
    (output / "vocabulary.txt").write_text("".join(t + "\n" for t in tokens), encoding="utf-8")
    (output / "vocabulary.json").unlink(missing_ok=True)
    shutil.copyfile(model_dir / "tokenizer.json", output / "tokenizer.json")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
