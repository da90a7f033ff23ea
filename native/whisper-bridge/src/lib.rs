//! C ABI over whisper.cpp for the local engine. whisper.cpp itself comes only
//! from the `whisper-rs-sys` crate, which carries and builds its sources.

use std::os::raw::{c_char, c_int, c_void};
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
}

unsafe extern "C" fn discard_log(_level: sys::ggml_log_level, _text: *const c_char, _user: *mut c_void) {}

#[no_mangle]
pub extern "C" fn ov_whisper_silence_logs() {
    // SAFETY: installs a callback that never touches its arguments.
    unsafe { sys::whisper_log_set(Some(discard_log), ptr::null_mut()) };
}

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_load(path: *const c_char) -> *mut OvWhisperCtx {
    if path.is_null() {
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
