// The stub's globals as the image stores them, for tests and fuzzers that run
// many cases in one process.
#pragma once

// Sets every global of the stub to its initial value; system_table_ptr to null.
void reset_stub_globals();
