// The password modules' internals shared with the filters, the save walk
// and the directives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xfer/xfer.h"

namespace xfer {

// Parses "pbkdf2-sha256$<iterations>$<32 hex>$<64 hex>".
bool parse_verifier(const char* text, uint32_t* iterations, unsigned char* salt16, unsigned char* hash32);
// The verifier of the key slot for this save (derived once per key and
// iteration setting), or null when the derivation failed.
const char* save_verifier();
// XORs pw2 data with the data key in force (a verifier's), else with the
// key slot as older streams did.
void pw2_xor(char* buf, uint32_t n);
void pw2_data_off();
// Number of key derivations this thread ran (tests and benchmarks).
uint64_t pw_derivations();
// Forgets the cached derivations of the thread.
void pw_forget();
void pw1_data(save_context* sc, asm_stat* st, save_handle* h);
void pw2_data(save_context* sc, asm_stat* st, save_handle* h);
// The save record's pw1 / pw2 attribute bit for the options in force.
uint32_t pw_attr_bits(const save_options* o);
// For an argument "@inherited:N" of the password directive: the N-th key
// handed down on the inherited descriptor ("" when there is none); null
// for any other argument.
const char* inherited_key(const char* arg);

// The password texts the last encode_asminherit replaced by their places,
// in order: the parent writes them to the child's inherited descriptor.
std::vector<std::string>& asminherit_keys();

}  // namespace xfer
