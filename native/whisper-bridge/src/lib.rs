//! C ABI over whisper.cpp for the local engine. whisper.cpp itself comes only
//! from the `whisper-rs-sys` crate, which carries and builds its sources. Model
//! files reach whisper.cpp only through the bridge's own check and reader
//! (`model_file`, `stream`): whisper.cpp's loader trusts every length in a file.

mod model_file;
mod stream;

use std::ffi::{CStr, CString, OsStr};
use std::os::raw::{c_char, c_int, c_void};
use std::os::unix::ffi::OsStrExt;
use std::path::Path;
use std::ptr;

use whisper_rs_sys as sys;

use stream::Stream;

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
    pub timestamps: c_int,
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

#[no_mangle]
pub unsafe extern "C" fn ov_whisper_load(path: *const c_char, weights: c_int) -> *mut OvWhisperCtx {
    if path.is_null() {
        return ptr::null_mut();
    }
    let Some(model) = model_file::read(Path::new(OsStr::from_bytes(CStr::from_ptr(path).to_bytes()))) else {
        return ptr::null_mut();
    };
    let mut params = sys::whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    // The widths of both halves of the model are equal (the check made sure).
    let to_8bit = weights == OV_WHISPER_WEIGHTS_8BIT
        && model.weight_type() == sys::ggml_type_GGML_TYPE_F16
        && model.hparams.n_audio_state % stream::Q8_0_BLOCK == 0;
    let mut stream = Stream::new(&model, to_8bit);
    let mut loader = stream.loader();
    let ctx = sys::whisper_init_with_params_no_state(&mut loader, params);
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
        Some(c) => (sys::whisper_model_ftype(c.ctx) as u32 == stream::FTYPE_MOSTLY_Q8_0) as c_int,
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
    fp.no_timestamps = p.timestamps == 0;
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
