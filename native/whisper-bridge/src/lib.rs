//! C ABI over whisper.cpp for the local engine. whisper.cpp itself comes only
//! from the `whisper-rs-sys` crate, which carries and builds its sources.

use std::ffi::{CStr, CString, OsStr};
use std::fs::File;
use std::io::{BufReader, Read};
use std::os::raw::{c_char, c_int, c_void};
use std::os::unix::ffi::OsStrExt;
use std::ptr;

use whisper_rs_sys as sys;

/// Opaque to C; wraps the whisper.cpp context (the model), the state a recognition
/// left clean for the next one (null when there is none) and the results of the
/// last recognition.
pub struct OvWhisperCtx {
    ctx: *mut sys::whisper_context,
    clean_state: *mut sys::whisper_state,
    segments: Vec<CString>,
    lang_id: c_int,
    /// The one state that whisper.cpp's own way keeps for all recognitions, made
    /// by the first recognition with its default parameters (the baseline).
    defaults_state: *mut sys::whisper_state,
}

#[repr(C)]
pub struct OvWhisperParams {
    pub n_threads: c_int,
    pub language: *const c_char,
    pub prompt: *const c_char,
    pub audio_ctx: c_int,
    pub keep_state: c_int,
}

/// Weights as the file stores them.
pub const OV_WHISPER_WEIGHTS_AS_STORED: c_int = 0;
/// 16-bit weights converted to 8-bit blocks while loading.
pub const OV_WHISPER_WEIGHTS_8BIT: c_int = 1;

unsafe extern "C" fn discard_log(_level: sys::ggml_log_level, _text: *const c_char, _user: *mut c_void) {}

#[no_mangle]
pub extern "C" fn ov_whisper_silence_logs() {
    // SAFETY: installs a callback that never touches its arguments.
    unsafe { sys::whisper_log_set(Some(discard_log), ptr::null_mut()) };
}

/// Reads a model file front to back without trusting its lengths.
struct ModelReader {
    reader: BufReader<File>,
    left: u64,
}

impl ModelReader {
    fn word(&mut self) -> Option<u32> {
        let mut bytes = [0u8; 4];
        self.reader.read_exact(&mut bytes).ok()?;
        self.left = self.left.checked_sub(4)?;
        Some(u32::from_le_bytes(bytes))
    }

    fn skip(&mut self, n: u64) -> Option<()> {
        self.left = self.left.checked_sub(n)?;
        self.reader.seek_relative(i64::try_from(n).ok()?).ok()
    }
}

/// Checks the parts of a GGML model file that whisper.cpp reads without checking
/// lengths: a file cut short in its header, mel filters or vocabulary makes its
/// loader abort the process or accept a model without weights. Weights that are all
/// 32-bit floats are refused too: whisper.cpp loads them, but its CPU encoder then
/// aborts on the first recognition (its convolution takes only 16-bit kernels).
fn is_usable_model(path: &CStr) -> bool {
    let check = || -> Option<()> {
        let file = File::open(OsStr::from_bytes(path.to_bytes())).ok()?;
        let left = file.metadata().ok()?.len();
        let mut m = ModelReader {
            reader: BufReader::new(file),
            left,
        };
        // Magic, ten hyper-parameters, then the file type (plus 1000 times the quantisation version).
        let header: Vec<u32> = (0..12).map(|_| m.word()).collect::<Option<_>>()?;
        if header[0] != 0x6767_6d6c || (header[11] as i32) % 1000 == 0 {
            return None;
        }
        let (n_mel, n_fft) = (m.word()? as i32, m.word()? as i32);
        m.skip(u64::try_from(n_mel).ok()? * u64::try_from(n_fft).ok()? * 4)?;
        let n_vocab = m.word()? as i32;
        for _ in 0..n_vocab {
            let len = m.word()?;
            m.skip(u64::from(len))?;
        }
        // At least one tensor record (dimension count, name length, type) must follow.
        (m.left >= 12).then_some(())
    };
    check().is_some()
}

const FTYPE_MOSTLY_F16: u32 = 1;
const FTYPE_MOSTLY_Q8_0: u32 = 7;
const TYPE_F32: i32 = sys::ggml_type_GGML_TYPE_F32 as i32;
const TYPE_F16: i32 = sys::ggml_type_GGML_TYPE_F16 as i32;
const TYPE_Q8_0: i32 = sys::ggml_type_GGML_TYPE_Q8_0 as i32;
/// Values per block of the 8-bit format (each block has one 16-bit scale).
const Q8_0_BLOCK: i64 = 32;
/// Rows converted at a time, to keep the buffers of a large matrix small.
const ROWS_PER_STEP: i64 = 256;

/// Streams a GGML model file of 16-bit weights to whisper.cpp's loader with its
/// matrices converted to ggml's 8-bit format (blocks of 32 weights with one scale),
/// the tensors whisper.cpp's own quantiser converts: every 2-D weight except the
/// positional embeddings and the convolution biases, whose rows are not whole blocks.
/// Everything else passes through unchanged. Any fault in the file ends the stream,
/// which whisper.cpp reports as a failed load (tensors missing).
struct Requantizer {
    reader: BufReader<File>,
    pending: Vec<u8>,
    at: usize,
    header_done: bool,
    ended: bool,
}

impl Requantizer {
    fn read_bytes(&mut self, n: u64) -> Option<Vec<u8>> {
        let mut bytes = Vec::new();
        (&mut self.reader).take(n).read_to_end(&mut bytes).ok()?;
        (bytes.len() as u64 == n).then_some(bytes)
    }

    fn read_i32(&mut self) -> Option<i32> {
        let mut bytes = [0u8; 4];
        self.reader.read_exact(&mut bytes).ok()?;
        Some(i32::from_le_bytes(bytes))
    }

    fn put_i32(&mut self, value: i32) {
        self.pending.extend_from_slice(&value.to_le_bytes());
    }

    /// Hyper-parameters (with the new file type), mel filters and vocabulary.
    fn header(&mut self) -> Option<()> {
        let mut words = [0i32; 12];
        for w in &mut words {
            *w = self.read_i32()?;
        }
        words[11] = (sys::GGML_QNT_VERSION * sys::GGML_QNT_VERSION_FACTOR + FTYPE_MOSTLY_Q8_0) as i32;
        for w in words {
            self.put_i32(w);
        }
        let (n_mel, n_fft) = (self.read_i32()?, self.read_i32()?);
        self.put_i32(n_mel);
        self.put_i32(n_fft);
        let filters = self.read_bytes(u64::try_from(n_mel).ok()? * u64::try_from(n_fft).ok()? * 4)?;
        self.pending.extend_from_slice(&filters);
        let n_vocab = self.read_i32()?;
        self.put_i32(n_vocab);
        for _ in 0..n_vocab {
            let len = self.read_i32()?;
            let word = self.read_bytes(u64::from(len as u32))?;
            self.put_i32(len);
            self.pending.extend_from_slice(&word);
        }
        Some(())
    }

    /// One tensor record; None at the end of the file or on a fault.
    fn tensor(&mut self) -> Option<()> {
        let (n_dims, name_len, ttype) = (self.read_i32()?, self.read_i32()?, self.read_i32()?);
        if !(1..=4).contains(&n_dims) || !(0..=4096).contains(&name_len) {
            return None;
        }
        let mut dims = Vec::new();
        for _ in 0..n_dims {
            dims.push(i64::from(self.read_i32()?));
        }
        if dims.iter().any(|d| *d < 1) {
            return None;
        }
        let name = self.read_bytes(name_len as u64)?;
        let count = dims.iter().try_fold(1i64, |n, d| n.checked_mul(*d))?;
        let width = match ttype {
            TYPE_F32 => 4,
            TYPE_F16 => 2,
            _ => return None,
        };
        let row = dims[0];
        let convert = n_dims == 2 && row % Q8_0_BLOCK == 0 && !name.ends_with(b"positional_embedding");
        self.put_i32(n_dims);
        self.put_i32(name_len);
        self.put_i32(if convert { TYPE_Q8_0 } else { ttype });
        for d in &dims {
            self.put_i32(*d as i32);
        }
        self.pending.extend_from_slice(&name);
        if !convert {
            let data = self.read_bytes(u64::try_from(count.checked_mul(width)?).ok()?)?;
            self.pending.extend_from_slice(&data);
            return Some(());
        }
        let rows = count / row;
        let mut floats = vec![0f32; usize::try_from(ROWS_PER_STEP * row).ok()?];
        let mut done = 0;
        while done < rows {
            let step = ROWS_PER_STEP.min(rows - done);
            let n = usize::try_from(step * row).ok()?;
            let data = self.read_bytes(u64::try_from(step * row * width).ok()?)?;
            if ttype == TYPE_F16 {
                let halves: Vec<u16> = data.chunks_exact(2).map(|b| u16::from_le_bytes([b[0], b[1]])).collect();
                // SAFETY: both buffers hold n values.
                unsafe { sys::ggml_fp16_to_fp32_row(halves.as_ptr(), floats.as_mut_ptr(), n as i64) };
            } else {
                for (f, b) in floats.iter_mut().zip(data.chunks_exact(4)) {
                    *f = f32::from_le_bytes([b[0], b[1], b[2], b[3]]);
                }
            }
            let start = self.pending.len();
            // SAFETY: a pure function of its arguments.
            let bytes = usize::try_from(step).ok()? * unsafe { sys::ggml_row_size(sys::ggml_type_GGML_TYPE_Q8_0, row) };
            self.pending.resize(start + bytes, 0);
            // SAFETY: the source holds step rows of row values, the destination room for their blocks.
            let written = unsafe {
                sys::ggml_quantize_chunk(
                    sys::ggml_type_GGML_TYPE_Q8_0,
                    floats.as_ptr(),
                    self.pending[start..].as_mut_ptr().cast(),
                    0,
                    step,
                    row,
                    ptr::null(),
                )
            };
            if written != bytes {
                return None;
            }
            done += step;
        }
        Some(())
    }

    /// Produces the next part of the stream; false when there is none.
    fn fill(&mut self) -> bool {
        self.pending.clear();
        self.at = 0;
        let more = if self.header_done {
            self.tensor()
        } else {
            self.header_done = true;
            self.header()
        };
        if more.is_none() {
            // A record read only in part is not handed on.
            self.pending.clear();
        }
        more.is_some()
    }
}

unsafe extern "C" fn requantizer_read(ctx: *mut c_void, output: *mut c_void, size: usize) -> usize {
    // SAFETY: whisper.cpp hands back the context it was given and a buffer of size bytes.
    let r = &mut *ctx.cast::<Requantizer>();
    let out = std::slice::from_raw_parts_mut(output.cast::<u8>(), size);
    let mut done = 0;
    while done < size {
        if r.at == r.pending.len() && (r.ended || !r.fill()) {
            r.ended = true;
            break;
        }
        let n = (size - done).min(r.pending.len() - r.at);
        out[done..done + n].copy_from_slice(&r.pending[r.at..r.at + n]);
        r.at += n;
        done += n;
    }
    // whisper.cpp does not look at the count: what the file lacks reads as zeros.
    out[done..].fill(0);
    done
}

unsafe extern "C" fn requantizer_eof(ctx: *mut c_void) -> bool {
    // SAFETY: as in requantizer_read.
    (*ctx.cast::<Requantizer>()).ended
}

unsafe extern "C" fn requantizer_close(_ctx: *mut c_void) {}

/// Whether the file's weights are 16-bit floats in matrices whose rows are whole
/// 8-bit blocks (checked on the widths of both halves of the model).
fn holds_f16_blocks(path: &CStr) -> bool {
    let check = || -> Option<bool> {
        let mut reader = BufReader::new(File::open(OsStr::from_bytes(path.to_bytes())).ok()?);
        let mut words = [0u8; 48];
        reader.read_exact(&mut words).ok()?;
        let word = |i: usize| u32::from_le_bytes([words[4 * i], words[4 * i + 1], words[4 * i + 2], words[4 * i + 3]]);
        let (audio_state, text_state, ftype) = (word(3), word(7), word(11));
        Some(
            ftype % sys::GGML_QNT_VERSION_FACTOR == FTYPE_MOSTLY_F16
                && audio_state % Q8_0_BLOCK as u32 == 0
                && text_state % Q8_0_BLOCK as u32 == 0,
        )
    };
    check().unwrap_or(false)
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_load(path: *const c_char, weights: c_int) -> *mut OvWhisperCtx {
    if path.is_null() || !is_usable_model(CStr::from_ptr(path)) {
        return ptr::null_mut();
    }
    let mut params = sys::whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    let path_c = CStr::from_ptr(path);
    let ctx = if weights == OV_WHISPER_WEIGHTS_8BIT && holds_f16_blocks(path_c) {
        let Ok(file) = File::open(OsStr::from_bytes(path_c.to_bytes())) else {
            return ptr::null_mut();
        };
        let mut requantizer = Requantizer {
            reader: BufReader::with_capacity(1 << 20, file),
            pending: Vec::new(),
            at: 0,
            header_done: false,
            ended: false,
        };
        let mut loader = sys::whisper_model_loader {
            context: ptr::addr_of_mut!(requantizer).cast(),
            read: Some(requantizer_read),
            eof: Some(requantizer_eof),
            close: Some(requantizer_close),
        };
        sys::whisper_init_with_params_no_state(&mut loader, params)
    } else {
        sys::whisper_init_from_file_with_params_no_state(path, params)
    };
    if ctx.is_null() {
        return ptr::null_mut();
    }
    Box::into_raw(Box::new(OvWhisperCtx {
        ctx,
        clean_state: ptr::null_mut(),
        segments: Vec::new(),
        lang_id: -1,
        defaults_state: ptr::null_mut(),
    }))
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_is_multilingual(ctx: *mut OvWhisperCtx) -> c_int {
    match ctx.as_ref() {
        Some(c) => (sys::whisper_is_multilingual(c.ctx) != 0) as c_int,
        None => 0,
    }
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_has_8bit_weights(ctx: *mut OvWhisperCtx) -> c_int {
    match ctx.as_ref() {
        Some(c) => (sys::whisper_model_ftype(c.ctx) as u32 == FTYPE_MOSTLY_Q8_0) as c_int,
        None => 0,
    }
}

/// Decoding passes of one recognition, counted through whisper.cpp's callbacks.
/// whisper.cpp decodes each encoded window at temperature 0 first, and again at
/// rising temperatures when that text fails its checks; only those later passes
/// sample, with the random generator that the state keeps from one recognition to
/// the next.
#[derive(Default)]
struct Passes {
    this_window: c_int,
    sampled: bool,
}

unsafe extern "C" fn on_encoder_begin(
    _ctx: *mut sys::whisper_context,
    _state: *mut sys::whisper_state,
    user: *mut c_void,
) -> bool {
    // SAFETY: user is the Passes of the running recognition.
    (*user.cast::<Passes>()).this_window = 0;
    true
}

/// Called at every decoding step; a pass begins with no tokens decoded yet.
unsafe extern "C" fn on_logits(
    _ctx: *mut sys::whisper_context,
    _state: *mut sys::whisper_state,
    _tokens: *const sys::whisper_token_data,
    n_tokens: c_int,
    _logits: *mut f32,
    user: *mut c_void,
) {
    // SAFETY: as in on_encoder_begin.
    let passes = &mut *user.cast::<Passes>();
    if n_tokens == 0 {
        passes.this_window += 1;
        passes.sampled |= passes.this_window > 1;
    }
}

/// Runs one recognition on the clean state, or on one made for it. The state keeps
/// the random generator that decoding at a raised temperature samples with: a state
/// whose generator was drawn from is freed after the recognition, as is every state
/// when keep is false, so the text of a recording never depends on the recordings
/// heard before it. A kept state spares the next recognition the making of a state
/// and the first touch of its buffers.
unsafe fn recognise(
    c: &mut OvWhisperCtx,
    mut fp: sys::whisper_full_params,
    samples: *const f32,
    n_samples: c_int,
    keep: bool,
) -> c_int {
    let state = if c.clean_state.is_null() { sys::whisper_init_state(c.ctx) } else { c.clean_state };
    c.clean_state = ptr::null_mut();
    let mut passes = Passes::default();
    fp.encoder_begin_callback = Some(on_encoder_begin);
    fp.encoder_begin_callback_user_data = ptr::addr_of_mut!(passes).cast();
    fp.logits_filter_callback = Some(on_logits);
    fp.logits_filter_callback_user_data = ptr::addr_of_mut!(passes).cast();
    let code = recognise_with(c, state, fp, samples, n_samples);
    if keep && code == 0 && !passes.sampled {
        c.clean_state = state;
    } else {
        sys::whisper_free_state(state);
    }
    code
}

/// Runs one recognition on the given state (null when it could not be made) and
/// keeps its texts and language.
unsafe fn recognise_with(
    c: &mut OvWhisperCtx,
    state: *mut sys::whisper_state,
    fp: sys::whisper_full_params,
    samples: *const f32,
    n_samples: c_int,
) -> c_int {
    c.segments.clear();
    c.lang_id = -1;
    if state.is_null() {
        return -1;
    }
    let code = sys::whisper_full_with_state(c.ctx, state, fp, samples, n_samples);
    if code == 0 {
        for i in 0..sys::whisper_full_n_segments_from_state(state) {
            let text = sys::whisper_full_get_segment_text_from_state(state, i);
            c.segments.push(if text.is_null() { CString::default() } else { CStr::from_ptr(text).to_owned() });
        }
        c.lang_id = sys::whisper_full_lang_id_from_state(state);
    }
    code
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_full(
    ctx: *mut OvWhisperCtx,
    samples: *const f32,
    n_samples: c_int,
    params: *const OvWhisperParams,
) -> c_int {
    let (Some(c), Some(p)) = (ctx.as_mut(), params.as_ref()) else {
        return -1;
    };
    let mut fp = sys::whisper_full_default_params(sys::whisper_sampling_strategy_WHISPER_SAMPLING_GREEDY);
    fp.n_threads = p.n_threads;
    fp.translate = false;
    fp.no_context = true;
    fp.no_timestamps = true;
    fp.single_segment = false;
    fp.print_special = false;
    fp.print_progress = false;
    fp.print_realtime = false;
    fp.print_timestamps = false;
    fp.suppress_blank = true;
    fp.suppress_nst = true;
    fp.no_speech_thold = 0.6;
    fp.greedy.best_of = 1;
    fp.language = p.language;
    fp.detect_language = false;
    if !p.prompt.is_null() {
        fp.initial_prompt = p.prompt;
    }
    // A window as large as the model's own (or larger, which whisper.cpp refuses) is its full window.
    fp.audio_ctx = if p.audio_ctx < sys::whisper_n_audio_ctx(c.ctx) { p.audio_ctx } else { 0 };
    recognise(c, fp, samples, n_samples, p.keep_state != 0)
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_full_library_defaults(
    ctx: *mut OvWhisperCtx,
    samples: *const f32,
    n_samples: c_int,
) -> c_int {
    let Some(c) = ctx.as_mut() else {
        return -1;
    };
    if c.defaults_state.is_null() {
        c.defaults_state = sys::whisper_init_state(c.ctx);
    }
    let fp = sys::whisper_full_default_params(sys::whisper_sampling_strategy_WHISPER_SAMPLING_GREEDY);
    recognise_with(c, c.defaults_state, fp, samples, n_samples)
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_n_segments(ctx: *mut OvWhisperCtx) -> c_int {
    ctx.as_ref().map_or(0, |c| c_int::try_from(c.segments.len()).unwrap_or(c_int::MAX))
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_segment_text(ctx: *mut OvWhisperCtx, index: c_int) -> *const c_char {
    let segment = ctx.as_ref().zip(usize::try_from(index).ok()).and_then(|(c, i)| c.segments.get(i));
    segment.map_or(c"".as_ptr(), |text| text.as_ptr())
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_detected_language(ctx: *mut OvWhisperCtx) -> *const c_char {
    let Some(c) = ctx.as_ref() else {
        return c"".as_ptr();
    };
    let id = c.lang_id;
    if id < 0 {
        return c"".as_ptr();
    }
    let code = sys::whisper_lang_str(id);
    if code.is_null() { c"".as_ptr() } else { code }
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_free(ctx: *mut OvWhisperCtx) {
    if !ctx.is_null() {
        let owned = Box::from_raw(ctx);
        sys::whisper_free_state(owned.clean_state);
        sys::whisper_free_state(owned.defaults_state);
        sys::whisper_free(owned.ctx);
    }
}

#[no_mangle]
pub extern "C" fn ov_whisper_system_info() -> *const c_char {
    // SAFETY: whisper.cpp returns a pointer to a static buffer.
    unsafe { sys::whisper_print_system_info() }
}
