// Times ONNX Runtime on the graphs make_encoders.py writes: for each graph
// and thread count, a session with that many intra-op threads (one inter-op
// thread, every graph optimisation on), one first call and `runs` timed
// calls; prints one line per case: name, threads, first_ms, best_ms.
//
//   node run_peer.js MODEL_DIR [runs] [name:threads ...]
//
// onnxruntime-node is found through NODE_PATH (the Whisper VAD tests' copy
// in .deps/npm/whisper-vad/node_modules).
const ort = require('onnxruntime-node');
const path = require('path');

// The inputs of each graph: name -> dimensions.
const inputs = {
  qwen3_asr: {mel: [30, 1, 128, 100]},
  whisper_base: {mel: [1, 80, 3000]},
  whisper_small: {mel: [1, 80, 3000]},
  fastconformer: {mel: [1, 1, 3000, 128], pos: [749, 1024]},
  text_encoder: {mel: [32, 384]},
  fastconformer_tiny: {mel: [1, 1, 200, 128], pos: [49, 64]},
  text_encoder_tiny: {mel: [32, 64]},
  clip_text: {mel: [16, 768]},
  clip_text_tiny: {mel: [16, 64]},
  whisper_tiny_test: {mel: [1, 80, 3000]},
};

function filled(dims) {
  const n = dims.reduce((a, b) => a * b, 1);
  const v = new Float32Array(n);
  let s = 12345;
  for (let i = 0; i < n; ++i) {
    s = (s * 1664525 + 1013904223) >>> 0;
    v[i] = (s >>> 8) / (1 << 24) - 0.5;
  }
  return new ort.Tensor('float32', v, dims);
}

async function time(dir, name, threads, runs) {
  const session = await ort.InferenceSession.create(path.join(dir, name + '.onnx'), {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
  });
  const feeds = {};
  for (const [input, dims] of Object.entries(inputs[name])) feeds[input] = filled(dims);
  let t0 = process.hrtime.bigint();
  await session.run(feeds);
  const first = Number(process.hrtime.bigint() - t0) / 1e6;
  let best = Infinity;
  for (let r = 0; r < runs; ++r) {
    t0 = process.hrtime.bigint();
    await session.run(feeds);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  await session.release();
  console.log(`${name} threads=${threads} first_ms=${first.toFixed(1)} best_ms=${best.toFixed(1)}`);
}

(async () => {
  const dir = process.argv[2];
  const runs = Number(process.argv[3] || 3);
  let cases = process.argv.slice(4);
  if (cases.length === 0) {
    cases = [];
    for (const n of Object.keys(inputs)) for (const t of [2, 8]) cases.push(`${n}:${t}`);
  }
  for (const c of cases) {
    const [name, threads] = c.split(':');
    await time(dir, name, Number(threads), runs);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
