"""Tests of the CTranslate2 to GGML converter on small models written here, in
CTranslate2's binary format, with every tensor's values distinct so that a
misplaced slice shows."""

from __future__ import annotations

import math
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "whisper_model"))
import convert_ct2  # noqa: E402
import ggml_whisper  # noqa: E402

STATE = 8
HEADS = 2
AUDIO_CTX = 12
TEXT_CTX = 6
MELS = 80
FLOAT16, INT8, INT16 = 4, 1, 2
TEXT_TOKENS = ["!", "hello", "Ġhello", "Ġworld", "Ã©t", "Ċ"]
SPECIAL_TOKENS = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|transcribe|>"]


class DistinctValues:
    """Hands out values that no other tensor of the model holds, exact in 16 bits."""

    def __init__(self):
        self.counter = 0

    def values(self, n: int) -> list[float]:
        # Multiples of 1/64 stay exact up to 32.
        out = [((self.counter + k) % 2048) / 64 - 16 for k in range(n)]
        self.counter += n
        return out


class Ct2Writer(DistinctValues):
    """Variables of a CTranslate2 Whisper model, written in its binary format."""

    def __init__(self, layers: int = 1):
        super().__init__()
        self.variables: dict[str, tuple[tuple[int, ...], int, bytes]] = {}
        self.aliases = {"decoder/projection/weight": "decoder/embeddings/weight"}
        vocab = len(TEXT_TOKENS) + len(SPECIAL_TOKENS)
        self.scalar("decoder/activation", INT8, 3)
        self.scalar("decoder/alibi", INT8, 0)
        self.scalar("decoder/pre_norm", INT8, 1)
        self.scalar("decoder/scale_embeddings", INT8, 0)
        self.scalar("decoder/start_from_zero_embedding", INT8, 0)
        self.scalar("decoder/alignment_layer", INT16, -1)
        self.scalar("decoder/num_heads", INT16, HEADS)
        self.scalar("encoder/num_heads", INT16, HEADS)
        self.variables["decoder/alignment_heads"] = ((1, 2), INT16, struct.pack("<2h", 0, 0))
        self.tensor("encoder/conv1/weight", (STATE, MELS, 3))
        self.tensor("encoder/conv1/bias", (STATE,))
        self.tensor("encoder/conv2/weight", (STATE, STATE, 3))
        self.tensor("encoder/conv2/bias", (STATE,))
        self.tensor("encoder/position_encodings/encodings", (AUDIO_CTX, STATE))
        self.norm("encoder/layer_norm")
        self.tensor("decoder/embeddings/weight", (vocab, STATE))
        self.tensor("decoder/position_encodings/encodings", (TEXT_CTX, STATE))
        self.norm("decoder/layer_norm")
        for side in ("encoder", "decoder"):
            for i in range(layers):
                p = f"{side}/layer_{i}"
                self.norm(f"{p}/self_attention/layer_norm")
                self.linear(f"{p}/self_attention/linear_0", 3 * STATE, STATE, zero_rows=(STATE, 2 * STATE))
                self.linear(f"{p}/self_attention/linear_1", STATE, STATE)
                self.norm(f"{p}/ffn/layer_norm")
                self.linear(f"{p}/ffn/linear_0", 4 * STATE, STATE)
                self.linear(f"{p}/ffn/linear_1", STATE, 4 * STATE)
                if side == "decoder":
                    self.norm(f"{p}/attention/layer_norm")
                    self.linear(f"{p}/attention/linear_0", STATE, STATE)
                    self.linear(f"{p}/attention/linear_1", 2 * STATE, STATE, zero_rows=(0, STATE))
                    self.linear(f"{p}/attention/linear_2", STATE, STATE)

    def scalar(self, name: str, dtype: int, value: int) -> None:
        self.variables[name] = ((), dtype, struct.pack("<b" if dtype == INT8 else "<h", value))

    def tensor(self, name: str, shape: tuple[int, ...], values: list[float] | None = None) -> None:
        values = values if values is not None else self.values(math.prod(shape))
        self.variables[name] = (shape, FLOAT16, struct.pack(f"<{len(values)}e", *values))

    def norm(self, prefix: str) -> None:
        self.tensor(f"{prefix}/gamma", (STATE,))
        self.tensor(f"{prefix}/beta", (STATE,))

    def linear(self, prefix: str, rows: int, cols: int, zero_rows: tuple[int, int] | None = None) -> None:
        self.tensor(f"{prefix}/weight", (rows, cols))
        bias = self.values(rows)
        if zero_rows:
            bias[zero_rows[0]:zero_rows[1]] = [0.0] * (zero_rows[1] - zero_rows[0])
        self.tensor(f"{prefix}/bias", (rows,), bias)

    def save(self, folder: Path, vocabulary: list[str] | None = None) -> Path:
        folder.mkdir(parents=True, exist_ok=True)

        def string(s: str) -> bytes:
            raw = s.encode() + b"\0"
            return struct.pack("<H", len(raw)) + raw

        out = bytearray(struct.pack("<I", 6) + string("WhisperSpec") + struct.pack("<I", 3))
        out += struct.pack("<I", len(self.variables))
        for name, (shape, dtype, data) in self.variables.items():
            out += string(name) + struct.pack("<B", len(shape)) + struct.pack(f"<{len(shape)}I", *shape)
            out += struct.pack("<BI", dtype, len(data)) + data
        out += struct.pack("<I", len(self.aliases))
        for alias, target in self.aliases.items():
            out += string(alias) + string(target)
        (folder / "model.bin").write_bytes(bytes(out))
        tokens = vocabulary if vocabulary is not None else TEXT_TOKENS + SPECIAL_TOKENS
        (folder / "vocabulary.txt").write_text("\n".join(tokens) + "\n", encoding="utf-8")
        (folder / "config.json").write_text("{}", encoding="utf-8")
        return folder

    def source(self, name: str) -> bytes:
        return self.variables[name][2]


class ConverterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.out = self.dir / "model.ggml"

    def tearDown(self):
        self.tmp.cleanup()

    def assertRefused(self, writer: Ct2Writer, message: str, vocabulary: list[str] | None = None):
        model = writer.save(self.dir / "ct2", vocabulary)
        with self.assertRaises(ggml_whisper.ConversionError) as caught:
            convert_ct2.convert(model, self.out)
        self.assertIn(message, str(caught.exception))
        self.assertFalse(self.out.exists())
        self.assertEqual([p.name for p in self.dir.iterdir()], ["ct2"])

    def test_converts_to_the_layout_whisper_cpp_loads(self):
        writer = Ct2Writer(layers=2)
        model = writer.save(self.dir / "ct2")
        convert_ct2.convert(model, self.out)
        convert_ct2.check(model, self.out)
        got = ggml_whisper.read_ggml(self.out)

        vocab = len(TEXT_TOKENS) + len(SPECIAL_TOKENS)
        self.assertEqual(got.hparams.values(), (vocab, AUDIO_CTX, STATE, HEADS, 2, TEXT_CTX, STATE, HEADS, 2, MELS, 1))
        self.assertEqual((got.n_mel, got.n_fft), (MELS, 201))
        # Text tokens only, as raw bytes: "Ġ" is a space, "Ċ" a line break, "Ã©" the two bytes of "é".
        self.assertEqual(got.tokens, [b"!", b"hello", b" hello", b" world", "ét".encode(), b"\n"])
        # Per layer: encoder 15 tensors, decoder 24; plus 7 encoder and 4 decoder tensors.
        self.assertEqual(len(got.tensors), 2 * 15 + 2 * 24 + 7 + 4)

        t = got.tensors
        q, k, v = (t[f"encoder.blocks.1.attn.{p}.weight"] for p in ("query", "key", "value"))
        fused = writer.source("encoder/layer_1/self_attention/linear_0/weight")
        self.assertEqual((q.ne, q.ggml_type), ((STATE, STATE), ggml_whisper.GGML_TYPE_F16))
        self.assertEqual(q.data + k.data + v.data, fused)
        self.assertEqual(k.data, fused[len(fused) // 3:2 * len(fused) // 3])
        self.assertNotIn("encoder.blocks.1.attn.key.bias", t)
        self.assertNotIn("decoder.blocks.0.cross_attn.key.bias", t)
        cross_value = writer.source("decoder/layer_1/attention/linear_1/weight")
        self.assertEqual(t["decoder.blocks.1.cross_attn.value.weight"].data, cross_value[len(cross_value) // 2:])

        value_bias = t["decoder.blocks.0.attn.value.bias"]
        self.assertEqual((value_bias.ne, value_bias.ggml_type), ((STATE,), ggml_whisper.GGML_TYPE_F32))
        fused_bias = struct.unpack(f"<{3 * STATE}e", writer.source("decoder/layer_0/self_attention/linear_0/bias"))
        self.assertEqual(list(struct.unpack(f"<{STATE}f", value_bias.data)), list(fused_bias[2 * STATE:]))

        conv_bias = t["encoder.conv1.bias"]
        self.assertEqual((conv_bias.ne, conv_bias.ggml_type), ((1, STATE), ggml_whisper.GGML_TYPE_F32))
        self.assertEqual(t["encoder.conv1.weight"].ne, (3, MELS, STATE))
        for name, rows in (("encoder.positional_embedding", AUDIO_CTX), ("decoder.positional_embedding", TEXT_CTX)):
            self.assertEqual((t[name].ne, t[name].ggml_type), ((STATE, rows), ggml_whisper.GGML_TYPE_F32))
        self.assertEqual(t["decoder.token_embedding.weight"].data, writer.source("decoder/embeddings/weight"))
        self.assertEqual(t["decoder.blocks.1.mlp.2.weight"].ne, (4 * STATE, STATE))

    def test_takes_the_alibi_settings_of_newer_versions(self):
        # CTranslate2 4.5 and later also write how ALiBi would be applied; it is off.
        writer = Ct2Writer()
        writer.scalar("decoder/alibi_use_positive_positions", INT8, 0)
        writer.scalar("decoder/scale_alibi", INT8, 0)
        model = writer.save(self.dir / "ct2")
        convert_ct2.convert(model, self.out)
        convert_ct2.check(model, self.out)

    def test_refuses_what_whisper_cpp_cannot_represent(self):
        cases = []

        biased_key = Ct2Writer()
        name = "decoder/layer_0/attention/linear_1/bias"
        biased_key.tensor(name, (2 * STATE,), [0.5] + [0.0] * (2 * STATE - 1))
        cases.append(("key bias", biased_key, "the key projection's bias is not zero", None))

        gelu_tanh = Ct2Writer()
        gelu_tanh.scalar("decoder/activation", INT8, 1)
        cases.append(("activation", gelu_tanh, "decoder/activation is 1", None))

        extra = Ct2Writer()
        extra.tensor("decoder/layer_0/extra/weight", (STATE,))
        cases.append(("unknown variable", extra, "does not know: decoder/layer_0/extra/weight", None))

        projection = Ct2Writer()
        projection.aliases = {}
        projection.tensor("decoder/projection/weight", (len(TEXT_TOKENS) + len(SPECIAL_TOKENS), STATE))
        cases.append(("separate output projection", projection, "output projection is not the token embedding", None))

        cases.append(("short vocabulary", Ct2Writer(), "the vocabulary has 9 tokens", TEXT_TOKENS + SPECIAL_TOKENS[:3]))
        no_end = TEXT_TOKENS + ["<|notend|>"] + SPECIAL_TOKENS[1:]
        cases.append(("no end token", Ct2Writer(), "no <|endoftext|> token", no_end))
        not_bpe = ["a b"] + TEXT_TOKENS[1:] + SPECIAL_TOKENS
        cases.append(("not byte-level", Ct2Writer(), "'a b' is not byte-level BPE", not_bpe))

        for label, writer, message, vocabulary in cases:
            with self.subTest(label):
                self.assertRefused(writer, message, vocabulary)

    def test_a_negative_zero_key_bias_is_zero(self):
        writer = Ct2Writer()
        bias = list(struct.unpack(f"<{3 * STATE}e", writer.source("encoder/layer_0/self_attention/linear_0/bias")))
        bias[STATE:2 * STATE] = [-0.0] * STATE
        writer.tensor("encoder/layer_0/self_attention/linear_0/bias", (3 * STATE,), bias)
        model = writer.save(self.dir / "ct2")
        convert_ct2.convert(model, self.out)
        convert_ct2.check(model, self.out)

    def test_refuses_damaged_model_files(self):
        model = Ct2Writer().save(self.dir / "ct2")
        good = (model / "model.bin").read_bytes()
        cases = [
            ("cut short", good[:len(good) // 2], "cut short"),
            ("trailing bytes", good + b"\0", "1 unexpected bytes after the model"),
            ("other version", struct.pack("<I", 5) + good[4:], "binary version 5 is not supported"),
            ("other model", good.replace(b"WhisperSpec", b"WhisperSpez", 1), "holds a 'WhisperSpez' model"),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                (model / "model.bin").write_bytes(data)
                with self.assertRaises(ggml_whisper.ConversionError) as caught:
                    convert_ct2.convert(model, self.out)
                self.assertIn(message, str(caught.exception))
                self.assertFalse(self.out.exists())

    def test_check_finds_a_damaged_conversion(self):
        model = Ct2Writer().save(self.dir / "ct2")
        convert_ct2.convert(model, self.out)
        good = self.out.read_bytes()
        at = good.index(b"decoder.blocks.0.cross_attn.value.weight") + len("decoder.blocks.0.cross_attn.value.weight")

        def flip(data: bytes, offset: int) -> bytes:
            return data[:offset] + bytes([data[offset] ^ 0x40]) + data[offset + 1:]

        def retyped(name: bytes, dims: int, fields: bytes) -> bytes:
            # A tensor's type and shape (the fields after n_dims and the name's length)
            # rewritten; the data keeps its size.
            start = good.index(name) - 4 * dims - 4
            return good[:start] + fields + good[start + len(fields):]

        mlp = b"decoder.blocks.0.mlp.0.weight"  # (8, 32), 16-bit
        norm = b"decoder.ln.bias"  # (8,), 32-bit
        cases = [
            ("weight byte", flip(good, at + 3), "the parts of decoder/layer_0/attention/linear_1/weight fused again differ"),
            ("plain tensor byte", flip(good, good.index(norm) + len(norm) + 1), "decoder.ln.bias differs from"),
            ("tensor name", good.replace(b"decoder.ln.weight", b"decoder.ln.wEight"), "tensors missing"),
            ("tensor shape", retyped(mlp, 2, struct.pack("<i2i", 1, 4 * STATE, STATE)),
             f"decoder.blocks.0.mlp.0.weight is {(4 * STATE, STATE)} of type 1, expected {(STATE, 4 * STATE)}"),
            ("tensor type", retyped(norm, 1, struct.pack("<ii", 1, 2 * STATE)),
             f"decoder.ln.bias is {(2 * STATE,)} of type 1, expected {(STATE,)} of type 0"),
            ("vocabulary", good.replace(b"hello", b"hEllo", 1), "the vocabulary differs"),
            ("mel filters", flip(good, 4 + 11 * 4 + 8 + 4 * 201 + 2), "the mel filters differ"),
            ("cut short", good[:-2], "cut short"),
            ("header", flip(good, 8), "hyper-parameters"),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                self.out.write_bytes(data)
                with self.assertRaises(ggml_whisper.ConversionError) as caught:
                    convert_ct2.check(model, self.out)
                self.assertIn(message, str(caught.exception))

    def test_mel_filters_are_area_normalised_triangles_up_the_scale(self):
        bank = struct.unpack(f"<{80 * 201}f", ggml_whisper.mel_filters(80))
        rows = [bank[m * 201:(m + 1) * 201] for m in range(80)]
        peaks = [max(range(201), key=row.__getitem__) for row in rows]
        self.assertEqual(peaks, sorted(peaks))
        for row in rows:
            nonzero = [k for k, w in enumerate(row) if w > 0]
            self.assertEqual(nonzero, list(range(nonzero[0], nonzero[-1] + 1)))  # one contiguous triangle
        # The lowest band rises from 0 Hz; 40 Hz (bin 1) lies on its falling side.
        self.assertEqual(rows[0][0], 0.0)
        self.assertAlmostEqual(rows[0][1], 0.0248621, places=6)
        # Slaney normalisation: the triangles' heights fall as they widen.
        self.assertGreater(max(rows[10]), max(rows[70]))


if __name__ == "__main__":
    unittest.main()
