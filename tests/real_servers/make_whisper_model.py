#!/usr/bin/env python3
"""Writes a tiny speech model in whisper.cpp's legacy ggml layout whose every
30 s window decodes to the same two timestamped English segments:

    <|0.00|> Hello everyone.<|1.50|><|1.80|> Today we talk about subtitles and translation.<|4.00|>

A 4 s clip therefore transcribes to exactly these two segments (decoding
stops at the first timestamp past the end of the audio).

How: every attention output projection is zero, so the decoder's state is its
current token's embedding plus what the first block's MLP adds. Each token of
the text owns one dimension of the 64-wide embedding; the MLP moves a token's
dimension to its successor's, and the logits (embedding matrix times the final
state) pick that successor with a margin of about 80. The encoder is random
and never read. Usage: make_whisper_model.py OUT.bin
"""
import struct
import sys

import numpy as np

N_VOCAB = 51865  # multilingual layout: the loader adds the special tokens
N_TEXT_TOKENS = 50257
N_AUDIO_CTX, N_TEXT_CTX = 1500, 448
WIDTH, HEADS, LAYERS, N_MELS = 64, 2, 4, 80

EOT, SOT = 50257, 50258
LANG_EN = SOT + 1
TRANSCRIBE = 50359
TS_BEGIN = 50364  # <|0.00|>; each following id is 20 ms later

WORDS = [" Hello", " everyone.", " Today", " we", " talk", " about", " subtitles", " and", " translation."]
SEGMENTS = [(0.00, 1.50, WORDS[:2]), (1.80, 4.00, WORDS[2:])]
SCALE = 10.0  # embedding length of a text token


def ts(seconds):
    return TS_BEGIN + round(seconds / 0.02)


def vocabulary():
    # Our words first, then the strings the decoder looks up by text (" " must
    # exist), then unique fillers.
    fixed = WORDS + [" ", " -", " '"]
    return [w.encode() for w in fixed] + [f"<unused{i}>".encode() for i in range(len(fixed), N_TEXT_TOKENS)]


def chain():
    """token -> the token that must follow it."""
    word_id = {w: i for i, w in enumerate(WORDS)}
    sequence = [SOT, LANG_EN, TRANSCRIBE]
    for start, end, words in SEGMENTS:
        sequence += [ts(start)] + [word_id[w] for w in words] + [ts(end)]
    sequence.append(EOT)
    nxt = dict(zip(sequence, sequence[1:]))
    nxt[EOT] = EOT
    return nxt


def layer_norm(x, eps=1e-5):
    return (x - x.mean()) / np.sqrt(x.var() + eps)


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(0.7978845608 * (x + 0.044715 * x**3)))


def build():
    rng = np.random.default_rng(7)
    nxt = chain()
    tokens = sorted(set(nxt) | set(nxt.values()))
    assert len(tokens) <= WIDTH
    dim = {t: i for i, t in enumerate(tokens)}

    embed = np.zeros((N_VOCAB, WIDTH), np.float32)
    for t in tokens:
        embed[t, dim[t]] = SCALE
    embed = embed.astype(np.float16).astype(np.float32)

    # One hidden unit per token: it fires only when its token's dimension
    # dominates the normalised state, and writes successor minus self.
    hidden = 4 * WIDTH
    w0 = np.zeros((hidden, WIDTH), np.float32)
    b0 = np.full(hidden, -20.0, np.float32)
    w2 = np.zeros((WIDTH, hidden), np.float32)
    peak = layer_norm(embed[tokens[0]])[dim[tokens[0]]]
    for t in tokens:
        u = dim[t]
        w0[u, u] = 1.0
        b0[u] = -4.0
        fire = gelu(peak - 4.0)
        w2[dim[nxt[t]], u] += SCALE / fire
        w2[u, u] -= SCALE / fire
    w0 = w0.astype(np.float16).astype(np.float32)
    w2 = w2.astype(np.float16).astype(np.float32)

    # The decoder as whisper.cpp runs it when every attention adds nothing.
    for t in tokens:
        x = embed[t].copy()
        x += w2 @ gelu(w0 @ layer_norm(x) + b0)
        logits = embed @ layer_norm(x)
        best = int(np.argmax(logits))
        second = np.partition(logits, -2)[-2]
        assert best == nxt[t], (t, best, nxt[t])
        assert logits[best] - second > 40, (t, logits[best], second)

    tensors = []

    def add(name, array, f16):
        tensors.append((name, np.ascontiguousarray(array, np.float16 if f16 else np.float32), f16))

    def rand(*shape):
        return rng.normal(0.0, 0.02, shape)

    add("encoder.positional_embedding", rand(N_AUDIO_CTX, WIDTH), False)
    add("encoder.conv1.weight", rand(WIDTH, N_MELS, 3), True)
    add("encoder.conv1.bias", np.zeros((WIDTH, 1)), False)
    add("encoder.conv2.weight", rand(WIDTH, WIDTH, 3), True)
    add("encoder.conv2.bias", np.zeros((WIDTH, 1)), False)
    add("encoder.ln_post.weight", np.ones(WIDTH), False)
    add("encoder.ln_post.bias", np.zeros(WIDTH), False)
    for i in range(LAYERS):
        p = f"encoder.blocks.{i}."
        add(p + "mlp_ln.weight", np.ones(WIDTH), False)
        add(p + "mlp_ln.bias", np.zeros(WIDTH), False)
        add(p + "mlp.0.weight", rand(hidden, WIDTH), True)
        add(p + "mlp.0.bias", np.zeros(hidden), False)
        add(p + "mlp.2.weight", rand(WIDTH, hidden), True)
        add(p + "mlp.2.bias", np.zeros(WIDTH), False)
        add(p + "attn_ln.weight", np.ones(WIDTH), False)
        add(p + "attn_ln.bias", np.zeros(WIDTH), False)
        add(p + "attn.query.weight", rand(WIDTH, WIDTH), True)
        add(p + "attn.query.bias", np.zeros(WIDTH), False)
        add(p + "attn.key.weight", rand(WIDTH, WIDTH), True)
        add(p + "attn.value.weight", rand(WIDTH, WIDTH), True)
        add(p + "attn.value.bias", np.zeros(WIDTH), False)
        add(p + "attn.out.weight", rand(WIDTH, WIDTH), True)
        add(p + "attn.out.bias", np.zeros(WIDTH), False)

    add("decoder.positional_embedding", np.zeros((N_TEXT_CTX, WIDTH)), False)
    add("decoder.token_embedding.weight", embed, True)
    add("decoder.ln.weight", np.ones(WIDTH), False)
    add("decoder.ln.bias", np.zeros(WIDTH), False)
    for i in range(LAYERS):
        p = f"decoder.blocks.{i}."
        add(p + "mlp_ln.weight", np.ones(WIDTH), False)
        add(p + "mlp_ln.bias", np.zeros(WIDTH), False)
        add(p + "mlp.0.weight", w0 if i == 0 else np.zeros((hidden, WIDTH)), True)
        add(p + "mlp.0.bias", b0 if i == 0 else np.zeros(hidden), False)
        add(p + "mlp.2.weight", w2 if i == 0 else np.zeros((WIDTH, hidden)), True)
        add(p + "mlp.2.bias", np.zeros(WIDTH), False)
        for a in ("attn", "cross_attn"):
            add(p + a + "_ln.weight", np.ones(WIDTH), False)
            add(p + a + "_ln.bias", np.zeros(WIDTH), False)
            add(p + a + ".query.weight", rand(WIDTH, WIDTH), True)
            add(p + a + ".query.bias", np.zeros(WIDTH), False)
            add(p + a + ".key.weight", rand(WIDTH, WIDTH), True)
            add(p + a + ".value.weight", rand(WIDTH, WIDTH), True)
            add(p + a + ".value.bias", np.zeros(WIDTH), False)
            add(p + a + ".out.weight", np.zeros((WIDTH, WIDTH)), True)
            add(p + a + ".out.bias", np.zeros(WIDTH), False)
    return tensors, rng.uniform(0.0, 0.05, (N_MELS, 201)).astype(np.float32)


def write(path):
    tensors, filters = build()
    with open(path, "wb") as out:
        out.write(struct.pack("i", 0x67676D6C))
        out.write(struct.pack("11i", N_VOCAB, N_AUDIO_CTX, WIDTH, HEADS, LAYERS, N_TEXT_CTX, WIDTH, HEADS, LAYERS,
                              N_MELS, 1))
        out.write(struct.pack("ii", *filters.shape))
        out.write(filters.tobytes())
        words = vocabulary()
        out.write(struct.pack("i", len(words)))
        for w in words:
            out.write(struct.pack("i", len(w)))
            out.write(w)
        for name, data, f16 in tensors:
            encoded = name.encode()
            out.write(struct.pack("iii", data.ndim, len(encoded), 1 if f16 else 0))
            out.write(struct.pack(f"{data.ndim}i", *reversed(data.shape)))
            out.write(encoded)
            out.write(data.tobytes())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_whisper_model.py OUT.bin")
    write(sys.argv[1])
