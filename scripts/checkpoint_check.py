"""What the speech model converters share in checking a checkpoint: every
tensor is mapped into the model file or refused by name, every key of the
configuration is read, checked or named as one that does not change the
computation, and a refusal is one line naming what was not understood
(Fail, the one refusal type of every converter)."""
import os

import numpy as np


class Fail(Exception):
    """A checkpoint refused: the message is the one-line reason."""


TRAINING_ONLY = "training only"
# Keys every Hugging Face config may carry that do not change what the model
# computes, with why.
HF_IGNORED = {
    "torch_dtype": "the type the weights were saved in; the converter reads each tensor's own",
    "dtype": "the type the weights were saved in; the converter reads each tensor's own",
    "transformers_version": "the library version that saved the config",
    "initializer_range": "an initial value", "init_std": "an initial value",
    "use_cache": "a speed switch of the library's generation",
    "bos_token_id": "a generation setting; the engine finds its tokens in the tokenizer",
    "eos_token_id": "a generation setting; the engine finds its tokens in the tokenizer",
    "pad_token_id": "a generation setting; the engine finds its tokens in the tokenizer",
    "decoder_start_token_id": "a generation setting; the engine finds its tokens in the tokenizer",
    "output_attentions": "an output option of the library", "output_hidden_states": "an output option of the library",
    "return_dict": "an output option of the library",
    "_attn_implementation_autoset": "which attention kernel the library picked (speed, not values)",
    # What every config class of the library carries and older versions
    # wrote out whole: generation defaults, labels and export switches.
    **{k: "a generation default of the library; the engine's decoder has its own"
       for k in ("bad_words_ids", "diversity_penalty", "do_sample", "early_stopping", "encoder_no_repeat_ngram_size",
                 "exponential_decay_length_penalty", "forced_bos_token_id", "forced_eos_token_id", "length_penalty",
                 "max_length", "min_length", "no_repeat_ngram_size", "num_beam_groups", "num_beams",
                 "num_return_sequences", "output_scores", "remove_invalid_values", "repetition_penalty",
                 "return_dict_in_generate", "sep_token_id", "suppress_tokens", "begin_suppress_tokens",
                 "temperature", "top_k", "top_p", "typical_p")},
    **{k: "a label or task setting of the library's heads, which the file does not hold"
       for k in ("id2label", "label2id", "finetuning_task", "problem_type", "task_specific_params", "prefix")},
    **{k: "an export or training switch of the library (not values)"
       for k in ("torchscript", "use_bfloat16", "tf_legacy_loss", "chunk_size_feed_forward", "tokenizer_class")},
}


def named_list(names, most=5):
    names = sorted(names)
    return ", ".join(names[:most]) + (" ..." if len(names) > most else "")


class Tensors:
    """The checkpoint's tensors by name; `take` hands one out and marks it
    used, `refuse_leftovers` names those no one took. `ignorable` maps
    names (or name endings) the model file does not need to why."""

    def __init__(self, w, missing="the checkpoint has no tensor {}", ignorable=None, stored=None):
        self.w = w
        self.used = set()
        self.missing = missing
        self.ignorable = dict(ignorable or {})
        # The name a tensor has in the checkpoint, where the converter reads
        # it under another (a prefix taken off): refusals name it as stored.
        self.stored = stored or (lambda name: name)

    def __contains__(self, name):
        return name in self.w

    def names(self):
        return self.w.keys()

    def raw(self, name):
        """The tensor as stored, marked used."""
        if name not in self.w:
            raise Fail(self.missing.format(self.stored(name)))
        self.used.add(name)
        return self.w[name]

    def take(self, name, shape=None):
        v = np.asarray(self.raw(name), dtype=np.float32)
        if shape is not None and list(v.shape) != list(shape):
            raise Fail(f"{self.stored(name)} has the shape {list(v.shape)}, the config gives {list(shape)}")
        return v

    def skip(self, name):
        """Marks a tensor as understood without mapping it (a buffer the
        engine computes itself, a copy checked against another)."""
        self.used.add(name)

    def refuse_leftovers(self):
        left = [k for k in self.w if k not in self.used and not any(k == i or k.endswith("." + i)
                                                                     for i in self.ignorable)]
        if left:
            raise Fail(f"the checkpoint holds tensors this converter does not map: "
                       f"{named_list(self.stored(k) for k in left)}")


def check_keys(section, where, known, ignorable=None):
    """Refuses the keys of a configuration section that are neither read by
    the converter (`known`) nor named as not changing the computation
    (`ignorable`: key -> why)."""
    if not isinstance(section, dict):
        raise Fail(f"{where} is not a mapping")
    unknown = [k for k in section if k not in known and k not in (ignorable or {})]
    if unknown:
        raise Fail(f"{where} has the key{'s' if len(unknown) > 1 else ''} {named_list(map(str, unknown))}, "
                   "which this converter does not know")


def inside(base, relative, what):
    """The path of `relative` under the folder `base`, refused when it
    leaves it (an absolute path, "..", a link out of the folder)."""
    if not isinstance(relative, str) or not relative:
        raise Fail(f"{what} {relative!r}, which is not a file name")
    root = os.path.realpath(base)
    p = os.path.realpath(os.path.join(root, relative))
    if os.path.isabs(relative) or os.path.commonpath([root, p]) != root:
        raise Fail(f"{what} {relative!r}, which lies outside the checkpoint folder")
    return p
