// The library as gen_vocab_tables links it: there is no compiled vocabulary
// yet, so the vocabulary and its key table are built the general way.
#include "tokenizer.h"

const CompiledVocabulary* compiled_vocabulary() { return nullptr; }
