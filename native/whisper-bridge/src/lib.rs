//! C ABI over whisper.cpp for the local engine. whisper.cpp itself comes only
//! from the `whisper-rs-sys` crate, which carries and builds its sources.

use std::ffi::{CStr, OsStr};
use std::fs::File;
use std::io::{BufReader, Read};
use std::os::raw::{c_char, c_int, c_void};
use std::os::unix::ffi::OsStrExt;
use std::ptr;

use whisper_rs_sys as sys;

/// Opaque to C; wraps the whisper.cpp context.
pub struct OvWhisperCtx {
    ctx: *mut sys::whisper_context,
}

#[repr(C)]
pub struct OvWhisperParams {
    pub n_threads: c_int,
    pub language: *const c_char,
    pub prompt: *const c_char,
    pub audio_ctx: c_int,
}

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

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_load(path: *const c_char) -> *mut OvWhisperCtx {
    if path.is_null() || !is_usable_model(CStr::from_ptr(path)) {
        return ptr::null_mut();
    }
    let mut params = sys::whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    let ctx = sys::whisper_init_from_file_with_params(path, params);
    if ctx.is_null() {
        return ptr::null_mut();
    }
    Box::into_raw(Box::new(OvWhisperCtx { ctx }))
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_is_multilingual(ctx: *mut OvWhisperCtx) -> c_int {
    match ctx.as_ref() {
        Some(c) => (sys::whisper_is_multilingual(c.ctx) != 0) as c_int,
        None => 0,
    }
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_full(
    ctx: *mut OvWhisperCtx,
    samples: *const f32,
    n_samples: c_int,
    params: *const OvWhisperParams,
) -> c_int {
    let (Some(c), Some(p)) = (ctx.as_ref(), params.as_ref()) else {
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
    sys::whisper_full(c.ctx, fp, samples, n_samples)
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_full_library_defaults(
    ctx: *mut OvWhisperCtx,
    samples: *const f32,
    n_samples: c_int,
) -> c_int {
    let Some(c) = ctx.as_ref() else {
        return -1;
    };
    let fp = sys::whisper_full_default_params(sys::whisper_sampling_strategy_WHISPER_SAMPLING_GREEDY);
    sys::whisper_full(c.ctx, fp, samples, n_samples)
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_n_segments(ctx: *mut OvWhisperCtx) -> c_int {
    ctx.as_ref().map_or(0, |c| sys::whisper_full_n_segments(c.ctx))
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_segment_text(ctx: *mut OvWhisperCtx, index: c_int) -> *const c_char {
    match ctx.as_ref() {
        Some(c) if index >= 0 && index < sys::whisper_full_n_segments(c.ctx) => {
            let text = sys::whisper_full_get_segment_text(c.ctx, index);
            if text.is_null() { c"".as_ptr() } else { text }
        }
        _ => c"".as_ptr(),
    }
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_detected_language(ctx: *mut OvWhisperCtx) -> *const c_char {
    let Some(c) = ctx.as_ref() else {
        return c"".as_ptr();
    };
    let id = sys::whisper_full_lang_id(c.ctx);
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
        sys::whisper_free(owned.ctx);
    }
}

#[no_mangle]
pub extern "C" fn ov_whisper_system_info() -> *const c_char {
    // SAFETY: whisper.cpp returns a pointer to a static buffer.
    unsafe { sys::whisper_print_system_info() }
}
