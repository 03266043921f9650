#!/usr/bin/env python3
"""Writes a tiny LLaMA-architecture GGUF that answers every chat with one
fixed French text (ANSWER below), through llama.cpp's gguf-py (put its folder
on PYTHONPATH).

How: attention and feed-forward outputs are zero, so the state at the last
position is that token's embedding alone. The chat template ends every prompt
with the control token <|assistant|>; it and each piece of the answer own one
dimension of the 64-wide embedding, and the output matrix maps each to the
next piece (the last one to end-of-text) with a margin of 80. Every other
token embeds to zero. 256 byte tokens let any prompt tokenize.
Usage: make_chat_model.py OUT.gguf
"""
import sys

import numpy as np

import gguf

ANSWER_PIECES = ["▁Bonjour", "▁à", "▁tous,", "▁voici", "▁la", "▁traduction."]
ANSWER = "".join(ANSWER_PIECES).replace("▁", " ").strip()
ASSISTANT = "<|assistant|>"
TEMPLATE = (
    "{% for message in messages %}{{ message['role'] }}: {{ message['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}" + ASSISTANT + "{% endif %}"
)
WIDTH, LAYERS, HEADS, FFN, VOCAB = 64, 2, 2, 128, 384
SCALE = 10.0


def vocabulary():
    # "▁" (a space): without it every space would take its three bytes.
    pieces = ANSWER_PIECES + ["▁"]
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)] + [ASSISTANT] + pieces
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.CONTROL] + [gguf.TokenType.NORMAL] * len(pieces)
    scores = [0.0] * len(tokens)
    # Unused pieces fill the table to its size; they never appear in text.
    while len(tokens) < VOCAB:
        tokens.append(f"<unused{len(tokens)}>")
        types.append(gguf.TokenType.UNUSED)
        scores.append(-1000.0)
    return tokens, scores, types


def write(path):
    tokens, scores, types = vocabulary()
    index = {t: i for i, t in enumerate(tokens)}
    sequence = [index[ASSISTANT]] + [index[p] for p in ANSWER_PIECES] + [index["</s>"]]

    embed = np.zeros((VOCAB, WIDTH), np.float32)
    output = np.zeros((VOCAB, WIDTH), np.float32)
    for d, (token, following) in enumerate(zip(sequence, sequence[1:])):
        embed[token, d] = SCALE
        output[following, d] = SCALE

    # The model as llama.cpp runs it when attention and feed-forward add nothing.
    for token, following in zip(sequence, sequence[1:]):
        x = embed[token]
        logits = output @ (x / np.sqrt(np.mean(x * x) + 1e-5))
        assert int(np.argmax(logits)) == following
        assert logits[following] - np.partition(logits, -2)[-2] > 40

    rng = np.random.default_rng(11)
    writer = gguf.GGUFWriter(path, "llama")
    writer.add_name("voxadeo-test-chat")
    writer.add_context_length(32768)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FFN)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    writer.add_vocab_size(VOCAB)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    writer.add_chat_template(TEMPLATE)

    def rand(*shape):
        return rng.normal(0.0, 0.02, shape).astype(np.float32)

    writer.add_tensor("token_embd.weight", embed)
    writer.add_tensor("output_norm.weight", np.ones(WIDTH, np.float32))
    writer.add_tensor("output.weight", output)
    for i in range(LAYERS):
        p = f"blk.{i}."
        writer.add_tensor(p + "attn_norm.weight", np.ones(WIDTH, np.float32))
        writer.add_tensor(p + "attn_q.weight", rand(WIDTH, WIDTH))
        writer.add_tensor(p + "attn_k.weight", rand(WIDTH, WIDTH))
        writer.add_tensor(p + "attn_v.weight", rand(WIDTH, WIDTH))
        writer.add_tensor(p + "attn_output.weight", np.zeros((WIDTH, WIDTH), np.float32))
        writer.add_tensor(p + "ffn_norm.weight", np.ones(WIDTH, np.float32))
        writer.add_tensor(p + "ffn_gate.weight", rand(FFN, WIDTH))
        writer.add_tensor(p + "ffn_up.weight", rand(FFN, WIDTH))
        writer.add_tensor(p + "ffn_down.weight", np.zeros((WIDTH, FFN), np.float32))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_chat_model.py OUT.gguf")
    write(sys.argv[1])
