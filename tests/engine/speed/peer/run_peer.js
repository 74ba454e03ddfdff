// Times ONNX Runtime on the graphs make_encoders.py writes: for each graph
// and thread count, a session with that many intra-op threads (one inter-op
// thread, every graph optimisation on), one first call and `runs` timed
// calls; prints one line per case: name, threads, first_ms, best_ms. A
// graph's 8-bit forms (NAME_int8, NAME_int8_fused) take NAME's inputs.
//
// With BRELVO_PEER_PROFILE=1 each case then makes a second session with the
// runtime's profiler on, runs one call and prints where its time went, in
// the classes of the engine's node profile (node_profile.hpp), as
//   profile NAME threads=N total_ms=T class=ms;class=ms;...
//
//   node run_peer.js MODEL_DIR [runs] [name:threads ...]
//
// With --serve in place of the runs and cases the sessions stay open and
// the calls come one at a time from standard input, so that a benchmark can
// alternate them with its own (onnx_peer.hpp); each command has one reply
// line that begins with the graph's name:
//   open NAME THREADS   the session and its first call: NAME first_ms=T
//   run NAME            one timed call: NAME ms=T
//   profile NAME        the session closed, then the profile above: NAME profiled
// A graph that cannot be opened or run replies NAME failed.
//
// onnxruntime-node is found through NODE_PATH (the Whisper VAD tests' copy
// in .deps/npm/whisper-vad/node_modules).
const ort = require('onnxruntime-node');
const path = require('path');

// The inputs of each graph: name -> dimensions.
const inputs = {
  qwen3_asr: {mel: [30, 1, 128, 100]},
  qwen3_prefill: {mel: [410, 1024]},
  whisper_base: {mel: [1, 80, 3000]},
  whisper_small: {mel: [1, 80, 3000]},
  fastconformer: {mel: [1, 1, 3000, 128], pos: [749, 1024]},
  canary_180m: {mel: [1, 1, 3000, 128], pos: [749, 512]},
  canary_1b: {mel: [1, 1, 3000, 128], pos: [749, 1024]},
  nemotron: {mel: [1, 1, 3000, 128], pos: [749, 1024]},
  gigaam: {mel: [1, 64, 3000]},
  gigaam_tiny: {mel: [1, 64, 200]},
  text_encoder: {mel: [32, 384]},
  fastconformer_tiny: {mel: [1, 1, 200, 128], pos: [49, 64]},
  text_encoder_tiny: {mel: [32, 64]},
  clip_text: {mel: [16, 768]},
  clip_text_tiny: {mel: [16, 64]},
  whisper_tiny_test: {mel: [1, 80, 3000]},
};

function inputsOf(name) {
  return inputs[name.replace(/_int8(_fused)?$/, '')];
}

// The classes in the order of the engine's node profile.
const classes = [
  'convolutions (stem, modules)', 'projections (weight products)', 'activation quantisation', 'attention', 'norms',
  'copies and permutes', 'element-wise and activations',
];

// The class of one profiled kernel, from its kind and the name
// make_encoders.py gave its node (fused nodes keep the name of one of
// theirs or get the runtime's own).
function classOf(op, node) {
  if (/Conv/.test(op)) return 'convolutions (stem, modules)';
  if (op === 'DynamicQuantizeLinear' || op === 'Cast') return 'activation quantisation';
  if (/^(MatMulInteger|MatMulIntegerToFloat|DynamicQuantizeMatMul|Gemm|FusedGemm|QGemm|MatMulNBits)$/.test(op)) {
    return 'projections (weight products)';
  }
  if (op === 'MatMul' || op === 'FusedMatMul') {
    return node.startsWith('proj') ? 'projections (weight products)' : 'attention';
  }
  if (/Attention|Softmax/.test(op)) return 'attention';
  if (/LayerNormalization/.test(op)) return 'norms';
  if (/^(Transpose|Reshape|Concat|Slice|Pad|Squeeze|Unsqueeze|Identity|Gather|Split|Expand)$/.test(op)) {
    return 'copies and permutes';
  }
  return 'element-wise and activations';
}

async function profile(dir, name, threads, feeds) {
  const fs = require('fs');
  const os = require('os');
  const prefix = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'peer-profile-')), 'run');
  const session = await ort.InferenceSession.create(path.join(dir, name + '.onnx'), {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    enableProfiling: true,
    profileFilePrefix: prefix,
  });
  await session.run(feeds);
  session.endProfiling();
  await session.release();
  const folder = path.dirname(prefix);
  const by = {};
  let total = 0;
  for (const f of fs.readdirSync(folder)) {
    const events = JSON.parse(fs.readFileSync(path.join(folder, f), 'utf8'));
    fs.unlinkSync(path.join(folder, f));
    for (const e of events) {
      if (e.cat === 'Session' && e.name === 'model_run') total += e.dur / 1000;
      if (e.cat !== 'Node' || !e.name.endsWith('_kernel_time')) continue;
      const cls = classOf(e.args.op_name, e.name.slice(0, -'_kernel_time'.length));
      by[cls] = (by[cls] || 0) + e.dur / 1000;
    }
  }
  fs.rmdirSync(folder);
  const parts = classes.map((k) => `${k}=${(by[k] || 0).toFixed(1)}`);
  console.log(`profile ${name} threads=${threads} total_ms=${total.toFixed(1)} ${parts.join(';')}`);
}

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

function feedsOf(name) {
  const feeds = {};
  for (const [input, dims] of Object.entries(inputsOf(name))) feeds[input] = filled(dims);
  return feeds;
}

function open(dir, name, threads) {
  return ort.InferenceSession.create(path.join(dir, name + '.onnx'), {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
  });
}

// Milliseconds of one call.
async function timed(session, feeds) {
  const t0 = process.hrtime.bigint();
  await session.run(feeds);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

async function time(dir, name, threads, runs) {
  const session = await open(dir, name, threads);
  const feeds = feedsOf(name);
  const first = await timed(session, feeds);
  let best = Infinity;
  for (let r = 0; r < runs; ++r) best = Math.min(best, await timed(session, feeds));
  await session.release();
  console.log(`${name} threads=${threads} first_ms=${first.toFixed(1)} best_ms=${best.toFixed(1)}`);
  if (process.env.BRELVO_PEER_PROFILE === '1') await profile(dir, name, threads, feeds);
}

// The --serve loop: one command a line, one reply each.
async function serve(dir) {
  const sessions = {};  // name -> {session, feeds, threads}
  const rl = require('readline').createInterface({input: process.stdin});
  for await (const line of rl) {
    const [cmd, name, threads] = line.trim().split(/\s+/);
    if (!name || !inputsOf(name)) {
      if (name) console.log(`${name} failed`);
      continue;
    }
    try {
      if (cmd === 'open') {
        if (sessions[name]) await sessions[name].session.release();
        const s = {session: await open(dir, name, Number(threads)), feeds: feedsOf(name), threads: Number(threads)};
        sessions[name] = s;
        console.log(`${name} first_ms=${(await timed(s.session, s.feeds)).toFixed(1)}`);
      } else if (cmd === 'run' && sessions[name]) {
        console.log(`${name} ms=${(await timed(sessions[name].session, sessions[name].feeds)).toFixed(1)}`);
      } else if (cmd === 'profile' && sessions[name]) {
        const s = sessions[name];
        delete sessions[name];
        await s.session.release();
        await profile(dir, name, s.threads, s.feeds);
        console.log(`${name} profiled`);
      } else {
        console.log(`${name} failed`);
      }
    } catch (e) {
      console.error(e);
      console.log(`${name} failed`);
    }
  }
  for (const s of Object.values(sessions)) await s.session.release();
}

(async () => {
  const dir = process.argv[2];
  if (process.argv[3] === '--serve') return serve(dir);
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
