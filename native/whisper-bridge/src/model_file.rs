//! A GGML Whisper model file, read front to back and checked against everything
//! whisper.cpp's loader takes on trust, before whisper.cpp sees any of it. That
//! loader reads a tensor's dimensions into an array of four, sizes its name buffer
//! from the file, looks its type up in a table, aborts on an unknown file type, sizes
//! the model from the hyper-parameters alone and accepts a file without weights;
//! recognition later writes past its buffers when the hyper-parameters do not fit
//! each other. So a file is accepted only when its hyper-parameters describe a
//! Whisper model, its mel filters and vocabulary fit them, and its tensor records
//! are exactly the tensors whisper.cpp will create for them, each with the shape and
//! type it expects and its data inside the file, and the machine has the memory for
//! them.

use std::collections::HashMap;
use std::fs::File;
use std::io::{BufReader, Read};
use std::ops::RangeInclusive;

use whisper_rs_sys as sys;

pub const MAGIC: u32 = 0x6767_6d6c;
/// The vocabularies of Whisper models: English-only, multilingual, and multilingual
/// with one more language. whisper.cpp places its special and timestamp tokens at
/// fixed ids below the first and names one language per id above the English count,
/// from a table of 100: a smaller vocabulary is written past by recognition, a larger
/// one makes the loader build a name from a null pointer.
const VOCAB_SIZES: RangeInclusive<i32> = 51864..=51866;
/// The text context of every Whisper model. whisper.cpp sizes its decoding batch by
/// it and starts each decoding with up to half of it in prompt and a few special
/// tokens more: a much shorter context is written past by the first recognition.
const TEXT_CTX: i32 = 448;
/// Encoder positions of 30 s of audio, the most whisper.cpp's spectrogram holds.
const MAX_AUDIO_CTX: i32 = 1500;
/// Bins of the 400-point FFT that whisper.cpp computes the spectrogram with.
const FFT_BINS: i32 = 201;
/// Longer than any tensor name whisper.cpp looks for.
const MAX_NAME_LEN: i32 = 256;
const TYPE_F32: sys::ggml_type = sys::ggml_type_GGML_TYPE_F32;
const TYPE_F16: sys::ggml_type = sys::ggml_type_GGML_TYPE_F16;

/// The ten hyper-parameters whisper.cpp reads after the magic, in file order.
#[derive(Clone, Copy)]
pub struct Hparams {
    pub n_vocab: i32,
    pub n_audio_ctx: i32,
    pub n_audio_state: i32,
    pub n_audio_head: i32,
    pub n_audio_layer: i32,
    pub n_text_ctx: i32,
    pub n_text_state: i32,
    pub n_text_head: i32,
    pub n_text_layer: i32,
    pub n_mels: i32,
}

/// One tensor record as the file holds it.
pub struct Tensor {
    pub name: Vec<u8>,
    pub n_dims: i32,
    /// Dimensions, innermost first; 1 beyond n_dims.
    pub ne: [i64; 4],
    pub ggml_type: sys::ggml_type,
    /// One of the weight matrices that take the file's weight type.
    pub matrix: bool,
    /// Where its data starts in the file, and its length.
    pub offset: u64,
    pub bytes: u64,
}

/// A model file that whisper.cpp can load as it stands.
pub struct ModelFile {
    pub file: File,
    pub hparams: Hparams,
    /// The file type word: the weight type plus 1000 times the quantisation version.
    pub ftype: i32,
    /// Everything between the file type and the first tensor record: the mel
    /// filters and the vocabulary, as read and checked.
    pub filters_and_vocab: Vec<u8>,
    pub tensors: Vec<Tensor>,
}

impl ModelFile {
    /// The type of the weight matrices.
    pub fn weight_type(&self) -> sys::ggml_type {
        weight_type(self.ftype).unwrap_or(TYPE_F16)
    }
}

/// Reads little-endian words and byte runs, never past the end of the file.
struct Reader {
    reader: BufReader<File>,
    at: u64,
    len: u64,
}

impl Reader {
    fn i32(&mut self) -> Option<i32> {
        let mut bytes = [0u8; 4];
        self.reader.read_exact(&mut bytes).ok()?;
        self.at += 4;
        Some(i32::from_le_bytes(bytes))
    }

    /// n bytes, n being at most what is left of the file.
    fn bytes(&mut self, n: u64) -> Option<Vec<u8>> {
        if n > self.len - self.at {
            return None;
        }
        let mut bytes = vec![0u8; usize::try_from(n).ok()?];
        self.reader.read_exact(&mut bytes).ok()?;
        self.at += n;
        Some(bytes)
    }

    fn skip(&mut self, n: u64) -> Option<()> {
        if n > self.len - self.at {
            return None;
        }
        self.reader.seek_relative(i64::try_from(n).ok()?).ok()?;
        self.at += n;
        Some(())
    }
}

/// The weight type of a file type word, for the types whisper.cpp's loader maps
/// (it aborts on any other); none for 32-bit weights, which it loads but its CPU
/// encoder then aborts on (its convolution takes only 16-bit kernels).
fn weight_type(ftype: i32) -> Option<sys::ggml_type> {
    if ftype < 0 {
        return None;
    }
    let ftype = ftype % sys::GGML_QNT_VERSION_FACTOR as i32;
    let known = [
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_F16,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_BF16,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q4_0,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q4_1,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q5_0,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q5_1,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q8_0,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_MXFP4,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q2_K,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q3_K,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q4_K,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q5_K,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_Q6_K,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ2_XXS,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ2_XS,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ3_XXS,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ1_S,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ1_M,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ4_NL,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ4_XS,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ3_S,
        sys::ggml_ftype_GGML_FTYPE_MOSTLY_IQ2_S,
    ];
    // SAFETY: a pure function of its argument, given a file type it maps.
    known.contains(&ftype).then(|| unsafe { sys::ggml_ftype_to_ggml_type(ftype) })
}

/// A ggml tensor type that has a layout (the table also holds removed types, of block size 0).
fn known_type(ggml_type: i32) -> Option<sys::ggml_type> {
    let t = sys::ggml_type::try_from(ggml_type).ok()?;
    // SAFETY: the type is an index into ggml's table of types.
    (t < sys::ggml_type_GGML_TYPE_COUNT && unsafe { sys::ggml_blck_size(t) } > 0).then_some(t)
}

/// Bytes of a tensor of that type and shape, when its rows are whole blocks.
fn data_bytes(ggml_type: sys::ggml_type, ne: &[i64; 4]) -> Option<u64> {
    // SAFETY: pure functions of a known type.
    let (block, size) = unsafe { (sys::ggml_blck_size(ggml_type), sys::ggml_type_size(ggml_type)) };
    if ne[0] % block != 0 {
        return None;
    }
    let row = u64::try_from(ne[0] / block).ok()?.checked_mul(size as u64)?;
    ne[1..].iter().try_fold(row, |n, d| n.checked_mul(u64::try_from(*d).ok()?))
}

/// Kinds of tensors whisper.cpp creates, by the type it gives them.
#[derive(Clone, Copy, PartialEq)]
enum Kind {
    /// 32-bit floats: vectors, convolution biases and positional embeddings.
    Plain,
    /// The convolution kernels: 16-bit floats.
    Conv,
    /// The weight matrices, of the file's weight type.
    Matrix,
}

/// Every tensor whisper.cpp creates for these hyper-parameters, by name: its
/// dimensions and kind.
fn expected_tensors(hp: &Hparams) -> HashMap<Vec<u8>, ([i64; 4], Kind)> {
    let (a, t) = (i64::from(hp.n_audio_state), i64::from(hp.n_text_state));
    let mut layout = HashMap::new();
    let mut add = |name: String, ne: &[i64], kind: Kind| {
        let mut dims = [1i64; 4];
        dims[..ne.len()].copy_from_slice(ne);
        layout.insert(name.into_bytes(), (dims, kind));
    };
    add("encoder.positional_embedding".into(), &[a, i64::from(hp.n_audio_ctx)], Kind::Plain);
    add("encoder.conv1.weight".into(), &[3, i64::from(hp.n_mels), a], Kind::Conv);
    add("encoder.conv1.bias".into(), &[1, a], Kind::Plain);
    add("encoder.conv2.weight".into(), &[3, a, a], Kind::Conv);
    add("encoder.conv2.bias".into(), &[1, a], Kind::Plain);
    add("encoder.ln_post.weight".into(), &[a], Kind::Plain);
    add("encoder.ln_post.bias".into(), &[a], Kind::Plain);
    add("decoder.positional_embedding".into(), &[t, i64::from(hp.n_text_ctx)], Kind::Plain);
    add("decoder.token_embedding.weight".into(), &[t, i64::from(hp.n_vocab)], Kind::Matrix);
    add("decoder.ln.weight".into(), &[t], Kind::Plain);
    add("decoder.ln.bias".into(), &[t], Kind::Plain);
    let mut block = |prefix: String, d: i64, attentions: &[&str]| {
        add(format!("{prefix}.mlp_ln.weight"), &[d], Kind::Plain);
        add(format!("{prefix}.mlp_ln.bias"), &[d], Kind::Plain);
        add(format!("{prefix}.mlp.0.weight"), &[d, 4 * d], Kind::Matrix);
        add(format!("{prefix}.mlp.0.bias"), &[4 * d], Kind::Plain);
        add(format!("{prefix}.mlp.2.weight"), &[4 * d, d], Kind::Matrix);
        add(format!("{prefix}.mlp.2.bias"), &[d], Kind::Plain);
        for att in attentions {
            add(format!("{prefix}.{att}_ln.weight"), &[d], Kind::Plain);
            add(format!("{prefix}.{att}_ln.bias"), &[d], Kind::Plain);
            add(format!("{prefix}.{att}.query.weight"), &[d, d], Kind::Matrix);
            add(format!("{prefix}.{att}.query.bias"), &[d], Kind::Plain);
            add(format!("{prefix}.{att}.key.weight"), &[d, d], Kind::Matrix);
            add(format!("{prefix}.{att}.value.weight"), &[d, d], Kind::Matrix);
            add(format!("{prefix}.{att}.value.bias"), &[d], Kind::Plain);
            add(format!("{prefix}.{att}.out.weight"), &[d, d], Kind::Matrix);
            add(format!("{prefix}.{att}.out.bias"), &[d], Kind::Plain);
        }
    };
    for i in 0..hp.n_audio_layer {
        block(format!("encoder.blocks.{i}"), a, &["attn"]);
    }
    for i in 0..hp.n_text_layer {
        block(format!("decoder.blocks.{i}"), t, &["attn", "cross_attn"]);
    }
    layout
}

/// Tensors whisper.cpp creates: seven for the encoder and four for the decoder,
/// fifteen per encoder block and twenty-four per decoder block.
fn expected_count(hp: &Hparams) -> u64 {
    11 + 15 * u64::from(hp.n_audio_layer as u32) + 24 * u64::from(hp.n_text_layer as u32)
}

/// Hyper-parameters that whisper.cpp can build a model of and recognise with.
fn usable_hparams(hp: &Hparams, weights: sys::ggml_type) -> bool {
    let positive = [
        hp.n_audio_ctx,
        hp.n_audio_state,
        hp.n_audio_head,
        hp.n_audio_layer,
        hp.n_text_ctx,
        hp.n_text_state,
        hp.n_text_head,
        hp.n_text_layer,
        hp.n_mels,
    ];
    // SAFETY: a pure function of a type whisper.cpp maps a file type to.
    let block = unsafe { sys::ggml_blck_size(weights) };
    VOCAB_SIZES.contains(&hp.n_vocab)
        && positive.iter().all(|v| *v > 0)
        && hp.n_text_ctx == TEXT_CTX
        && hp.n_audio_ctx <= MAX_AUDIO_CTX
        // The decoder attends to the encoder's output with weights of its own width.
        && hp.n_audio_state == hp.n_text_state
        && hp.n_audio_state % hp.n_audio_head == 0
        && hp.n_text_state % hp.n_text_head == 0
        // Each row of a weight matrix is whole blocks of its type.
        && i64::from(hp.n_audio_state) % block == 0
}

/// The next tensor record, read up to the end of its data; none when the record
/// breaks a rule of the format or its data runs past the end of the file.
fn tensor_record(r: &mut Reader) -> Option<Tensor> {
    let (n_dims, name_len, ggml_type) = (r.i32()?, r.i32()?, r.i32()?);
    if !(1..=4).contains(&n_dims) || !(1..=MAX_NAME_LEN).contains(&name_len) {
        return None;
    }
    let ggml_type = known_type(ggml_type)?;
    let mut ne = [1i64; 4];
    for d in ne.iter_mut().take(n_dims as usize) {
        *d = i64::from(r.i32()?);
        if *d < 1 {
            return None;
        }
    }
    let name = r.bytes(name_len as u64)?;
    let bytes = data_bytes(ggml_type, &ne)?;
    let offset = r.at;
    r.skip(bytes)?;
    Some(Tensor { name, n_dims, ne, ggml_type, matrix: false, offset, bytes })
}

/// Reads and checks a model file; none when whisper.cpp must not be given it.
pub fn read(path: &std::path::Path) -> Option<ModelFile> {
    let file = File::open(path).ok()?;
    let meta = file.metadata().ok()?;
    if !meta.is_file() {
        return None;
    }
    let mut r = Reader { reader: BufReader::new(file.try_clone().ok()?), at: 0, len: meta.len() };
    if r.i32()? as u32 != MAGIC {
        return None;
    }
    let mut words = [0i32; 10];
    for w in &mut words {
        *w = r.i32()?;
    }
    let hparams = Hparams {
        n_vocab: words[0],
        n_audio_ctx: words[1],
        n_audio_state: words[2],
        n_audio_head: words[3],
        n_audio_layer: words[4],
        n_text_ctx: words[5],
        n_text_state: words[6],
        n_text_head: words[7],
        n_text_layer: words[8],
        n_mels: words[9],
    };
    let ftype = r.i32()?;
    let weights = weight_type(ftype)?;
    if !usable_hparams(&hparams, weights) {
        return None;
    }

    // The mel filters, one band per mel channel of the encoder and one weight per FFT
    // bin, and the vocabulary are kept as read here: whisper.cpp is handed these bytes.
    let mut header = Vec::new();
    let (n_mel, n_fft) = (r.i32()?, r.i32()?);
    if n_mel != hparams.n_mels || n_fft != FFT_BINS {
        return None;
    }
    header.extend_from_slice(&n_mel.to_le_bytes());
    header.extend_from_slice(&n_fft.to_le_bytes());
    header.extend_from_slice(&r.bytes(n_mel as u64 * n_fft as u64 * 4)?);
    // whisper.cpp adds the words the file lacks, but a word beyond the model's
    // vocabulary would give a prompt a token that has no embedding.
    let n_words = r.i32()?;
    if !(0..=hparams.n_vocab).contains(&n_words) {
        return None;
    }
    header.extend_from_slice(&n_words.to_le_bytes());
    // Recognition looks the word " " up without checking that it is there.
    let mut has_space = false;
    for _ in 0..n_words {
        let len = r.i32()?;
        let word = r.bytes(u64::from(len as u32))?;
        has_space |= word == b" ";
        header.extend_from_slice(&len.to_le_bytes());
        header.extend_from_slice(&word);
    }
    if !has_space {
        return None;
    }

    let mut tensors = Vec::new();
    while r.at < r.len {
        tensors.push(tensor_record(&mut r)?);
    }
    if tensors.len() as u64 != expected_count(&hparams) {
        return None;
    }
    let mut expected = expected_tensors(&hparams);
    for t in &mut tensors {
        // Each expected tensor once: removed from the table when found.
        let (ne, kind) = expected.remove(&t.name)?;
        let want = match kind {
            Kind::Plain => TYPE_F32,
            Kind::Conv => TYPE_F16,
            Kind::Matrix => weights,
        };
        // whisper.cpp counts a tensor's elements in 32 bits.
        let elements = ne.iter().try_fold(1i64, |n, d| n.checked_mul(*d))?;
        if t.ne != ne || t.ggml_type != want || elements > i64::from(i32::MAX) {
            return None;
        }
        t.matrix = kind == Kind::Matrix;
    }

    // whisper.cpp takes the weights in one allocation and crashes when it is refused,
    // which the kernel does for more than the machine's memory and swap (a sparse
    // file can claim any size at no cost).
    let weights_bytes = tensors.iter().try_fold(0u64, |n, t| n.checked_add(t.bytes))?;
    if machine_memory().is_some_and(|memory| weights_bytes > memory) {
        return None;
    }

    Some(ModelFile { file, hparams, ftype, filters_and_vocab: header, tensors })
}

/// The machine's memory and swap, in bytes.
fn machine_memory() -> Option<u64> {
    // SAFETY: sysinfo fills the structure it is given; zero is a valid value of it.
    let mut info: libc::sysinfo = unsafe { std::mem::zeroed() };
    if unsafe { libc::sysinfo(&mut info) } != 0 {
        return None;
    }
    let unit = u64::from(info.mem_unit.max(1));
    (info.totalram as u64).checked_add(info.totalswap as u64)?.checked_mul(unit)
}

/// The smallest file whisper.cpp takes: every width 1, one layer each, one audio
/// position, the vocabulary " ", weights that count up from the start of the data.
#[cfg(test)]
pub fn smallest_model() -> Vec<u8> {
    let hp = Hparams {
        n_vocab: *VOCAB_SIZES.start(),
        n_audio_ctx: 1,
        n_audio_state: 1,
        n_audio_head: 1,
        n_audio_layer: 1,
        n_text_ctx: TEXT_CTX,
        n_text_state: 1,
        n_text_head: 1,
        n_text_layer: 1,
        n_mels: 1,
    };
    let mut out = Vec::new();
    let put = |out: &mut Vec<u8>, v: i32| out.extend_from_slice(&v.to_le_bytes());
    put(&mut out, MAGIC as i32);
    for v in [hp.n_vocab, 1, 1, 1, 1, TEXT_CTX, 1, 1, 1, 1, sys::ggml_ftype_GGML_FTYPE_MOSTLY_F16, 1, FFT_BINS] {
        put(&mut out, v);
    }
    out.extend(std::iter::repeat_n(0u8, FFT_BINS as usize * 4));
    for v in [1, 1] {
        put(&mut out, v);
    }
    out.push(b' ');
    let mut tensors: Vec<_> = expected_tensors(&hp).into_iter().collect();
    tensors.sort_by(|a, b| a.0.cmp(&b.0));
    for (name, (ne, kind)) in tensors {
        let n_dims = ne.iter().rposition(|d| *d != 1).map_or(1, |i| i + 1);
        let ggml_type = if kind == Kind::Plain { TYPE_F32 } else { TYPE_F16 };
        put(&mut out, n_dims as i32);
        put(&mut out, name.len() as i32);
        put(&mut out, ggml_type as i32);
        for d in &ne[..n_dims] {
            put(&mut out, *d as i32);
        }
        out.extend_from_slice(&name);
        let bytes = data_bytes(ggml_type, &ne).unwrap();
        out.extend((0..bytes).map(|i| i as u8));
    }
    out
}
