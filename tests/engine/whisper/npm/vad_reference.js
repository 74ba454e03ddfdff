// Speech probabilities of the Silero VAD ONNX model under ONNX Runtime, window
// by window as the engine's detector computes them: each 512-sample window
// (the last one zero-padded) is preceded by its own 64-sample reflection, the
// model pads the right side by reflection itself, and the recurrent state
// runs on from window to window starting at zero.
//
//   node vad_reference.js MODEL.onnx SAMPLES.f32 OUT.f32
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, input, output] = process.argv.slice(2);
  const raw = fs.readFileSync(input);
  const pcm = new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
  const session = await ort.InferenceSession.create(model, {intraOpNumThreads: 1, interOpNumThreads: 1});
  const W = 512, C = 64;
  const n = Math.ceil(pcm.length / W);
  const probs = new Float32Array(n);
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  for (let i = 0; i < n; ++i) {
    const win = new Float32Array(W);
    win.set(pcm.subarray(i * W, Math.min(pcm.length, (i + 1) * W)));
    const x = new Float32Array(W + C);
    for (let j = 0; j < C; ++j) x[j] = win[C - j];
    x.set(win, C);
    const out = await session.run({input: new ort.Tensor('float32', x, [1, W + C]), state, sr});
    probs[i] = out.output.data[0];
    state = out.stateN;
  }
  fs.writeFileSync(output, Buffer.from(probs.buffer));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
