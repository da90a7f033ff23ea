//! Hands a checked model file to whisper.cpp's loader: the header and every tensor
//! record come from what the check read, never from the file again, so a file that
//! changes while it loads cannot give whisper.cpp a record the check did not see.
//! Only tensor data is read from the file here, at the offsets the check found. If
//! that read comes up short (the file was cut meanwhile), the missing bytes read as
//! zeros and a record naming no tensor follows, which makes whisper.cpp refuse the
//! model. Optionally the weight matrices of a 16-bit file are converted on the way
//! to ggml's 8-bit format (blocks of 32 weights with one scale), as whisper.cpp's own
//! quantiser would write them.

use std::os::raw::c_void;
use std::os::unix::fs::FileExt;
use std::ptr;

use whisper_rs_sys as sys;

use crate::model_file::{self, ModelFile, Tensor};

/// The file type of 8-bit weights.
pub const FTYPE_MOSTLY_Q8_0: u32 = 7;
/// Values per block of the 8-bit format.
pub const Q8_0_BLOCK: i32 = 32;
/// Rows converted at a time, to keep the buffers of a large matrix small.
const ROWS_PER_STEP: i64 = 256;
/// A tensor record whose name whisper.cpp does not know: one dimension of one
/// 32-bit float, named "?".
const UNKNOWN_TENSOR: [u8; 17] = [1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, b'?'];

pub struct Stream<'a> {
    model: &'a ModelFile,
    to_8bit: bool,
    pending: Vec<u8>,
    at: usize,
    /// Tensor data passed through from the file: where it continues, and how much is left.
    direct_at: u64,
    direct_left: u64,
    /// The next part: 0 the header, then one per tensor record.
    next: usize,
    /// Tensor data could not be read as the check found it.
    faulted: bool,
    /// The record naming no tensor has been produced.
    refused: bool,
    ended: bool,
}

impl<'a> Stream<'a> {
    /// to_8bit: the file's weight matrices are 16-bit, with rows of whole 8-bit blocks.
    pub fn new(model: &'a ModelFile, to_8bit: bool) -> Self {
        Stream {
            model,
            to_8bit,
            pending: Vec::new(),
            at: 0,
            direct_at: 0,
            direct_left: 0,
            next: 0,
            faulted: false,
            refused: false,
            ended: false,
        }
    }

    /// A loader for whisper.cpp that reads from this stream, valid while the stream is.
    pub fn loader(&mut self) -> sys::whisper_model_loader {
        sys::whisper_model_loader {
            context: ptr::addr_of_mut!(*self).cast(),
            read: Some(stream_read),
            eof: Some(stream_eof),
            close: Some(stream_close),
        }
    }

    fn put_i32(&mut self, value: i32) {
        self.pending.extend_from_slice(&value.to_le_bytes());
    }

    /// Fills buf from the file at offset; what cannot be read reads as zeros.
    fn read_data(&mut self, buf: &mut [u8], offset: u64) {
        let mut done = 0;
        while done < buf.len() {
            match self.model.file.read_at(&mut buf[done..], offset + done as u64) {
                Ok(0) | Err(_) => {
                    buf[done..].fill(0);
                    self.faulted = true;
                    return;
                }
                Ok(n) => done += n,
            }
        }
    }

    fn header(&mut self) {
        let hp = self.model.hparams;
        let ftype = if self.to_8bit {
            (sys::GGML_QNT_VERSION * sys::GGML_QNT_VERSION_FACTOR + FTYPE_MOSTLY_Q8_0) as i32
        } else {
            self.model.ftype
        };
        self.pending.extend_from_slice(&model_file::MAGIC.to_le_bytes());
        for word in [
            hp.n_vocab,
            hp.n_audio_ctx,
            hp.n_audio_state,
            hp.n_audio_head,
            hp.n_audio_layer,
            hp.n_text_ctx,
            hp.n_text_state,
            hp.n_text_head,
            hp.n_text_layer,
            hp.n_mels,
            ftype,
        ] {
            self.put_i32(word);
        }
        self.pending.extend_from_slice(&self.model.filters_and_vocab);
    }

    fn tensor(&mut self, t: &Tensor) {
        let convert = self.to_8bit && t.matrix;
        self.put_i32(t.n_dims);
        self.put_i32(t.name.len() as i32);
        self.put_i32(if convert { sys::ggml_type_GGML_TYPE_Q8_0 } else { t.ggml_type } as i32);
        for d in &t.ne[..t.n_dims as usize] {
            self.put_i32(*d as i32);
        }
        self.pending.extend_from_slice(&t.name);
        if convert {
            self.convert(t);
        } else {
            self.direct_at = t.offset;
            self.direct_left = t.bytes;
        }
    }

    /// The 16-bit rows of a weight matrix as 8-bit blocks.
    fn convert(&mut self, t: &Tensor) {
        let row = t.ne[0];
        let rows = t.ne[1] * t.ne[2] * t.ne[3];
        let mut data = vec![0u8; (ROWS_PER_STEP * row * 2) as usize];
        let mut halves = vec![0u16; (ROWS_PER_STEP * row) as usize];
        let mut floats = vec![0f32; (ROWS_PER_STEP * row) as usize];
        let mut done = 0;
        while done < rows {
            let step = ROWS_PER_STEP.min(rows - done);
            let n = (step * row) as usize;
            self.read_data(&mut data[..2 * n], t.offset + (done * row * 2) as u64);
            for (h, b) in halves.iter_mut().zip(data.chunks_exact(2)).take(n) {
                *h = u16::from_le_bytes([b[0], b[1]]);
            }
            // SAFETY: both buffers hold n values.
            unsafe { sys::ggml_fp16_to_fp32_row(halves.as_ptr(), floats.as_mut_ptr(), n as i64) };
            let start = self.pending.len();
            // SAFETY: a pure function of its arguments.
            let size = step as usize * unsafe { sys::ggml_row_size(sys::ggml_type_GGML_TYPE_Q8_0, row) };
            self.pending.resize(start + size, 0);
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
            if written != size {
                self.faulted = true;
            }
            done += step;
        }
    }

    /// Produces the next part of the stream; false when there is none.
    fn fill(&mut self) -> bool {
        self.pending.clear();
        self.at = 0;
        let model = self.model;
        if self.faulted {
            // Once, after the record whose data fell short.
            if self.refused {
                return false;
            }
            self.refused = true;
            self.pending.extend_from_slice(&UNKNOWN_TENSOR);
            return true;
        }
        match self.next {
            0 => self.header(),
            i if i <= model.tensors.len() => self.tensor(&model.tensors[i - 1]),
            _ => return false,
        }
        self.next += 1;
        true
    }

    fn read(&mut self, out: &mut [u8]) -> usize {
        let mut done = 0;
        while done < out.len() {
            if self.at < self.pending.len() {
                let n = (out.len() - done).min(self.pending.len() - self.at);
                out[done..done + n].copy_from_slice(&self.pending[self.at..self.at + n]);
                self.at += n;
                done += n;
            } else if self.direct_left > 0 {
                let n = (out.len() - done).min(usize::try_from(self.direct_left).unwrap_or(usize::MAX));
                let at = self.direct_at;
                self.read_data(&mut out[done..done + n], at);
                self.direct_at += n as u64;
                self.direct_left -= n as u64;
                done += n;
            } else if self.ended || !self.fill() {
                self.ended = true;
                break;
            }
        }
        // whisper.cpp does not look at the count: what the stream lacks reads as zeros.
        out[done..].fill(0);
        done
    }
}

unsafe extern "C" fn stream_read(ctx: *mut c_void, output: *mut c_void, size: usize) -> usize {
    // SAFETY: whisper.cpp hands back the context it was given and a buffer of size bytes.
    let stream = &mut *ctx.cast::<Stream>();
    stream.read(std::slice::from_raw_parts_mut(output.cast::<u8>(), size))
}

unsafe extern "C" fn stream_eof(ctx: *mut c_void) -> bool {
    // SAFETY: as in stream_read.
    (*ctx.cast::<Stream>()).ended
}

unsafe extern "C" fn stream_close(_ctx: *mut c_void) {}

#[cfg(test)]
mod tests {
    use super::*;
    use std::io::Write;
    use std::path::PathBuf;
    use std::sync::atomic::{AtomicU32, Ordering};

    /// A file of its own in the temporary folder, removed when dropped.
    struct TempFile(PathBuf);

    impl Drop for TempFile {
        fn drop(&mut self) {
            let _ = std::fs::remove_file(&self.0);
        }
    }

    /// The bytes written to a file of their own, and that file as checked.
    fn written(bytes: &[u8]) -> (TempFile, ModelFile) {
        static NEXT: AtomicU32 = AtomicU32::new(0);
        let name = format!("ov-whisper-stream-{}-{}", std::process::id(), NEXT.fetch_add(1, Ordering::Relaxed));
        let file = TempFile(std::env::temp_dir().join(name));
        std::fs::write(&file.0, bytes).unwrap();
        let model = model_file::read(&file.0).expect("the smallest model is checked");
        (file, model)
    }

    /// Everything the stream gives, read in pieces of an awkward size, until its end.
    fn drain(stream: &mut Stream) -> Vec<u8> {
        let mut out = Vec::new();
        let mut piece = [0u8; 7];
        while !stream.ended {
            let n = stream.read(&mut piece);
            out.extend_from_slice(&piece[..n]);
        }
        out
    }

    /// What whisper.cpp makes of the stream: whether it loads a model.
    fn whisper_loads(model: &ModelFile) -> bool {
        crate::ov_whisper_silence_logs();
        let mut stream = Stream::new(model, false);
        let mut loader = stream.loader();
        // SAFETY: the loader reads from the stream, which outlives the call.
        unsafe {
            let ctx = sys::whisper_init_with_params_no_state(&mut loader, sys::whisper_context_default_params());
            sys::whisper_free(ctx);
            !ctx.is_null()
        }
    }

    #[test]
    fn a_checked_file_streams_as_it_is() {
        let bytes = model_file::smallest_model();
        let (_path, model) = written(&bytes);
        assert_eq!(drain(&mut Stream::new(&model, false)), bytes);
    }

    /// A file cut after the check: what it lacks reads as zeros, then comes a record
    /// of no tensor, which whisper.cpp refuses.
    #[test]
    fn a_file_cut_after_the_check_ends_in_a_record_of_no_tensor() {
        let bytes = model_file::smallest_model();
        let (path, model) = written(&bytes);
        let last = model.tensors.iter().max_by_key(|t| t.offset).unwrap();
        let cut = (last.offset + last.bytes / 2) as usize;
        let end = (last.offset + last.bytes) as usize;
        std::fs::OpenOptions::new().write(true).open(&path.0).unwrap().set_len(cut as u64).unwrap();
        let streamed = drain(&mut Stream::new(&model, false));
        let mut expected = bytes[..cut].to_vec();
        expected.resize(end, 0);
        expected.extend_from_slice(&UNKNOWN_TENSOR);
        // Compared whole, without printing a hundred kilobytes when they differ.
        assert!(
            streamed == expected,
            "first difference at {:?}",
            streamed.iter().zip(&expected).position(|(a, b)| a != b)
        );
        // The file changed in place: the records still come from the check.
        let mut file = std::fs::OpenOptions::new().write(true).open(&path.0).unwrap();
        file.write_all(&[0xff; 64]).unwrap();
        assert!(drain(&mut Stream::new(&model, false))[..cut] == bytes[..cut]);
    }

    #[test]
    fn whisper_cpp_refuses_a_file_cut_after_the_check() {
        let bytes = model_file::smallest_model();
        let (path, model) = written(&bytes);
        assert!(whisper_loads(&model));
        // Cut in the data of the last tensor, which whisper.cpp alone would load with
        // zeros in place of what is missing.
        let last = model.tensors.iter().max_by_key(|t| t.offset).unwrap();
        std::fs::OpenOptions::new().write(true).open(&path.0).unwrap().set_len(last.offset + 1).unwrap();
        assert!(!whisper_loads(&model));
    }
}
