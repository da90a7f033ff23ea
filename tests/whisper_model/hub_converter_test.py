"""Tests of the model hub's Whisper (safetensors) to GGML converter on small
models written here, with every tensor's values distinct so that a misplaced
tensor shows."""

from __future__ import annotations

import json
import math
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "whisper_model"))
import convert_hf  # noqa: E402
import ggml_whisper  # noqa: E402
from converter_test import AUDIO_CTX, HEADS, MELS, STATE, TEXT_CTX, TEXT_TOKENS, DistinctValues  # noqa: E402

VOCAB = {t: i for i, t in enumerate(TEXT_TOKENS + ["<|endoftext|>"])}
# The special tokens after <|endoftext|> are the tokenizer's added tokens, not in vocab.json.
N_VOCAB = len(VOCAB) + 3


class HubWriter(DistinctValues):
    """A hub Whisper model folder: model.safetensors, config.json, vocab.json and,
    when added_tokens is set, added_tokens.json."""

    def __init__(self, layers: int = 1):
        super().__init__()
        self.tensors: dict[str, tuple[tuple[int, ...], str, bytes]] = {}
        self.config = {
            "model_type": "whisper", "activation_function": "gelu", "scale_embedding": False,
            "vocab_size": N_VOCAB, "d_model": STATE, "num_mel_bins": MELS,
            "max_source_positions": AUDIO_CTX, "encoder_attention_heads": HEADS, "encoder_layers": layers,
            "max_target_positions": TEXT_CTX, "decoder_attention_heads": HEADS, "decoder_layers": layers,
        }
        self.vocab: dict[str, int] = dict(VOCAB)
        self.added_tokens: dict[str, int] | None = None
        self.tensor("model.encoder.conv1.weight", (STATE, MELS, 3))
        self.tensor("model.encoder.conv1.bias", (STATE,))
        self.tensor("model.encoder.conv2.weight", (STATE, STATE, 3))
        self.tensor("model.encoder.conv2.bias", (STATE,))
        self.tensor("model.encoder.embed_positions.weight", (AUDIO_CTX, STATE))
        self.linear("model.encoder.layer_norm", STATE, None)
        self.tensor("model.decoder.embed_tokens.weight", (N_VOCAB, STATE))
        self.tensor("model.decoder.embed_positions.weight", (TEXT_CTX, STATE))
        self.linear("model.decoder.layer_norm", STATE, None)
        for side in ("encoder", "decoder"):
            for i in range(layers):
                p = f"model.{side}.layers.{i}"
                self.linear(f"{p}.fc1", 4 * STATE, STATE)
                self.linear(f"{p}.fc2", STATE, 4 * STATE)
                self.linear(f"{p}.final_layer_norm", STATE, None)
                for att in ("self_attn", "encoder_attn") if side == "decoder" else ("self_attn",):
                    self.linear(f"{p}.{att}_layer_norm", STATE, None)
                    for proj in ("q_proj", "v_proj", "out_proj"):
                        self.linear(f"{p}.{att}.{proj}", STATE, STATE)
                    self.tensor(f"{p}.{att}.k_proj.weight", (STATE, STATE))

    def tensor(self, name: str, shape: tuple[int, ...], values: list[float] | None = None, dtype: str = "F32"):
        values = values if values is not None else self.values(math.prod(shape))
        fmt = {"F32": "f", "F16": "e", "BF16": "e"}[dtype]
        self.tensors[name] = (shape, dtype, struct.pack(f"<{len(values)}{fmt}", *values))

    def linear(self, prefix: str, rows: int, cols: int | None):
        """A projection (cols given) or a layer norm (cols None): weight and bias."""
        self.tensor(f"{prefix}.weight", (rows, cols) if cols else (rows,))
        self.tensor(f"{prefix}.bias", (rows,))

    def source(self, name: str) -> bytes:
        return self.tensors[name][2]

    def safetensors(self) -> bytes:
        header, body = {"__metadata__": {"format": "pt"}}, bytearray()
        for name, (shape, dtype, data) in self.tensors.items():
            header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [len(body), len(body) + len(data)]}
            body += data
        raw = json.dumps(header).encode()
        raw += b" " * (-len(raw) % 8)
        return struct.pack("<Q", len(raw)) + raw + bytes(body)

    def save(self, folder: Path, safetensors: bytes | None = None) -> Path:
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "model.safetensors").write_bytes(safetensors if safetensors is not None else self.safetensors())
        (folder / "config.json").write_text(json.dumps(self.config), encoding="utf-8")
        (folder / "vocab.json").write_text(json.dumps(self.vocab), encoding="utf-8")
        if self.added_tokens is not None:
            (folder / "added_tokens.json").write_text(json.dumps(self.added_tokens), encoding="utf-8")
        return folder

    def end_of_text_among_added_tokens(self):
        """The layout of the larger multilingual models: vocab.json holds only the
        text tokens, added_tokens.json <|endoftext|> and the special tokens after it."""
        end = self.vocab.pop("<|endoftext|>")
        self.added_tokens = {"<|endoftext|>": end, "<|startoftranscript|>": end + 1, "<|en|>": end + 2}


class HubConverterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.out = self.dir / "model.ggml"

    def tearDown(self):
        self.tmp.cleanup()

    def test_converts_to_the_layout_whisper_cpp_loads(self):
        writer = HubWriter(layers=2)
        # A value 16 bits cannot hold is rounded to the nearest one that they can.
        q = writer.values(STATE * STATE)
        q[0] = 1 / 3
        writer.tensor("model.encoder.layers.1.self_attn.q_proj.weight", (STATE, STATE), q)
        # A zero key bias, and an output projection that is the token embedding, are accepted.
        writer.tensor("model.decoder.layers.0.encoder_attn.k_proj.bias", (STATE,), [0.0] * STATE)
        embedding = writer.tensors["model.decoder.embed_tokens.weight"]
        writer.tensors["proj_out.weight"] = embedding
        model = writer.save(self.dir / "hub")
        convert_hf.convert(model, self.out)
        convert_hf.check(model, self.out)
        got = ggml_whisper.read_ggml(self.out)

        self.assertEqual(got.hparams.values(), (N_VOCAB, AUDIO_CTX, STATE, HEADS, 2, TEXT_CTX, STATE, HEADS, 2, MELS, 1))
        self.assertEqual(got.tokens, [b"!", b"hello", b" hello", b" world", "ét".encode(), b"\n"])
        self.assertEqual(set(got.tensors), set(ggml_whisper.expected_layout(got.hparams)))
        self.assertEqual(list(got.tensors), list(ggml_whisper.expected_layout(got.hparams)))

        t = got.tensors
        F16, F32 = ggml_whisper.GGML_TYPE_F16, ggml_whisper.GGML_TYPE_F32

        def as_f16(name: str) -> bytes:
            return ggml_whisper.f32_to_f16(memoryview(writer.source(name)))

        query = t["encoder.blocks.1.attn.query.weight"]
        self.assertEqual((query.ne, query.ggml_type), ((STATE, STATE), F16))
        self.assertEqual(struct.unpack("<e", query.data[:2])[0], 0.333251953125)
        self.assertEqual(query.data, as_f16("model.encoder.layers.1.self_attn.q_proj.weight"))
        for ggml, hub in (("encoder.blocks.0.attn.key.weight", "model.encoder.layers.0.self_attn.k_proj.weight"),
                          ("decoder.blocks.1.cross_attn.value.weight", "model.decoder.layers.1.encoder_attn.v_proj.weight"),
                          ("decoder.blocks.1.attn.out.weight", "model.decoder.layers.1.self_attn.out_proj.weight"),
                          ("decoder.blocks.0.mlp.2.weight", "model.decoder.layers.0.fc2.weight")):
            self.assertEqual(t[ggml].data, as_f16(hub), ggml)
        self.assertNotIn("decoder.blocks.0.cross_attn.key.bias", t)
        self.assertEqual(t["decoder.blocks.0.mlp.2.weight"].ne, (4 * STATE, STATE))

        for ggml, hub in (("decoder.blocks.1.cross_attn_ln.bias", "model.decoder.layers.1.encoder_attn_layer_norm.bias"),
                          ("encoder.blocks.0.mlp_ln.weight", "model.encoder.layers.0.final_layer_norm.weight"),
                          ("encoder.ln_post.bias", "model.encoder.layer_norm.bias")):
            self.assertEqual((t[ggml].ggml_type, t[ggml].data), (F32, writer.source(hub)), ggml)
        conv_bias = t["encoder.conv1.bias"]
        self.assertEqual((conv_bias.ne, conv_bias.ggml_type, conv_bias.data),
                         ((1, STATE), F32, writer.source("model.encoder.conv1.bias")))
        self.assertEqual(t["encoder.conv1.weight"].ne, (3, MELS, STATE))
        for name, rows in (("encoder.positional_embedding", AUDIO_CTX), ("decoder.positional_embedding", TEXT_CTX)):
            self.assertEqual((t[name].ne, t[name].ggml_type), ((STATE, rows), F32))
        self.assertEqual(t["decoder.token_embedding.weight"].data, as_f16("model.decoder.embed_tokens.weight"))

    def test_reads_the_end_of_text_token_from_either_file(self):
        def both_files(w: HubWriter):
            w.added_tokens = {"<|startoftranscript|>": len(VOCAB), "<|endoftext|>": VOCAB["<|endoftext|>"]}

        cases = [("in vocab.json", lambda w: None), ("in added_tokens.json", HubWriter.end_of_text_among_added_tokens),
                 ("in both, with the same id", both_files)]
        for label, layout in cases:
            with self.subTest(label):
                writer = HubWriter()
                layout(writer)
                model = writer.save(self.dir / label)
                convert_hf.convert(model, self.out)
                convert_hf.check(model, self.out)
                got = ggml_whisper.read_ggml(self.out)
                self.assertEqual(got.hparams.n_vocab, N_VOCAB)
                self.assertEqual(got.tokens, [b"!", b"hello", b" hello", b" world", "ét".encode(), b"\n"])

    def test_16_bit_weights_are_kept_as_they_are(self):
        writer = HubWriter()
        writer.tensor("model.decoder.layers.0.fc1.weight", (4 * STATE, STATE), dtype="F16")
        model = writer.save(self.dir / "hub")
        convert_hf.convert(model, self.out)
        convert_hf.check(model, self.out)
        self.assertEqual(ggml_whisper.read_ggml(self.out).tensors["decoder.blocks.0.mlp.0.weight"].data,
                         writer.source("model.decoder.layers.0.fc1.weight"))

    def test_refuses_what_whisper_cpp_cannot_represent(self):
        def changed(change) -> HubWriter:
            writer = HubWriter()
            change(writer)
            return writer

        key_bias = "model.encoder.layers.0.self_attn.k_proj.bias"
        cases = [
            ("key bias", changed(lambda w: w.tensor(key_bias, (STATE,), [0.5] + [0.0] * (STATE - 1))),
             f"{key_bias}: the key projection's bias is not zero"),
            ("separate output projection", changed(lambda w: w.tensor("proj_out.weight", (N_VOCAB, STATE))),
             "output projection is not the token embedding"),
            ("unknown tensor", changed(lambda w: w.tensor("model.encoder.extra", (STATE,))),
             "does not know: model.encoder.extra"),
            ("missing tensor", changed(lambda w: w.tensors.pop("model.decoder.layer_norm.bias")),
             "the model has no model.decoder.layer_norm.bias"),
            ("transposed matrix", changed(lambda w: w.tensor("model.encoder.layers.0.fc1.weight", (STATE, 4 * STATE))),
             f"model.encoder.layers.0.fc1.weight has the shape {[STATE, 4 * STATE]}; whisper.cpp needs {[4 * STATE, STATE]}"),
            ("bfloat16", changed(lambda w: w.tensor("model.encoder.conv1.bias", (STATE,), dtype="BF16")),
             "model.encoder.conv1.bias has the data type BF16, not F32 or F16"),
            ("activation", changed(lambda w: w.config.update(activation_function="gelu_new")),
             "config.json: activation_function is 'gelu_new'; whisper.cpp's Whisper needs 'gelu'"),
            ("missing size", changed(lambda w: w.config.pop("d_model")),
             "config.json: d_model is None, not a positive whole number"),
            ("vocabulary gap", changed(lambda w: w.vocab.update({"Ċ": 9})), "the token ids do not run from 0 to 6"),
            ("no end token", changed(lambda w: w.vocab.pop("<|endoftext|>")), "the vocabulary has no <|endoftext|> token"),
            ("not byte-level", changed(lambda w: w.vocab.update({"a b": w.vocab.pop("hello")})),
             "'a b' is not byte-level BPE"),
            ("added token with another id", changed(lambda w: setattr(w, "added_tokens", {"<|endoftext|>": 7})),
             "added_tokens.json: '<|endoftext|>' has the id 7, vocab.json gives it 6"),
            ("added token on a text token's id", changed(lambda w: setattr(w, "added_tokens", {"<|en|>": 2})),
             "and added_tokens.json: the token ids do not run from 0 to 7 once each"),
            ("added tokens not a mapping", changed(lambda w: setattr(w, "added_tokens", ["<|endoftext|>"])),
             "added_tokens.json does not map tokens to ids"),
            ("end token in neither file",
             changed(lambda w: setattr(w, "added_tokens", {"<|startoftranscript|>": w.vocab.pop("<|endoftext|>")})),
             "the vocabulary has no <|endoftext|> token"),
        ]
        for label, writer, message in cases:
            with self.subTest(label):
                model = writer.save(self.dir / label)
                with self.assertRaises(ggml_whisper.ConversionError) as caught:
                    convert_hf.convert(model, self.out)
                self.assertIn(message, str(caught.exception))
                self.assertFalse(self.out.exists())
                self.assertFalse(self.out.with_name(self.out.name + ".tmp").exists())

    def test_refuses_damaged_safetensors_files(self):
        writer = HubWriter()
        good = writer.safetensors()
        header_size = struct.unpack("<Q", good[:8])[0]
        cases = [
            ("too short", good[:5], "too short for a safetensors file"),
            ("header past the end", struct.pack("<Q", len(good)) + good[8:], "runs past the end of the file"),
            ("header not JSON", good[:8] + b"x" + good[9:], "the header is not valid JSON"),
            ("cut short", good[:-4], "does not hold"),
            ("header not an object", struct.pack("<Q", 2) + b"[]", "the header is not a JSON object"),
            ("bad entry", good.replace(b'"data_offsets"', b'"data_offsetz"', 1), "is malformed"),
        ]
        self.assertLess(header_size, len(good))
        for label, data, message in cases:
            with self.subTest(label):
                model = writer.save(self.dir / label, safetensors=data)
                with self.assertRaises(ggml_whisper.ConversionError) as caught:
                    convert_hf.convert(model, self.out)
                self.assertIn(message, str(caught.exception))
                self.assertFalse(self.out.exists())

    def test_check_finds_a_damaged_conversion(self):
        model = HubWriter().save(self.dir / "hub")
        convert_hf.convert(model, self.out)
        good = self.out.read_bytes()
        name = b"decoder.blocks.0.cross_attn.value.weight"
        at = good.index(name) + len(name) + 3
        damaged = good[:at] + bytes([good[at] ^ 0x40]) + good[at + 1:]
        self.out.write_bytes(damaged)
        with self.assertRaises(ggml_whisper.ConversionError) as caught:
            convert_hf.check(model, self.out)
        self.assertIn("decoder.blocks.0.cross_attn.value.weight differs from "
                      "model.decoder.layers.0.encoder_attn.v_proj.weight", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
