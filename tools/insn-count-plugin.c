/*
 * A QEMU TCG plugin that counts executed guest instructions per translation
 * block and, when QEMU exits, prints "<block start address> <instructions>"
 * for every block that ran (through -d plugin). Every instruction is counted
 * by an inline add, so a block left early by an exception counts exactly.
 * With the argument "per-insn" it counts each instruction on its own and
 * prints "<instruction address> <executions>" instead.
 *
 * QEMU ships no header for its plugin interface here, so the few functions
 * and types this plugin uses are declared below (plugin API version 1).
 */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op,
                                                void* ptr, uint64_t imm);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

struct block {
    uint64_t vaddr;
    uint64_t count;
};

/* Counters must not move once an inline add points at them: blocks live in
   chunks that are never reallocated. */
struct chunk {
    struct chunk* next;
    size_t used;
    struct block blocks[4096];
};

static struct chunk* chunks;
static int per_insn;

static struct block* new_block(uint64_t vaddr)
{
    if (!chunks || chunks->used == sizeof chunks->blocks / sizeof chunks->blocks[0]) {
        struct chunk* c = calloc(1, sizeof *c);
        if (!c)
            abort();
        c->next = chunks;
        chunks = c;
    }
    struct block* b = &chunks->blocks[chunks->used++];
    b->vaddr = vaddr;
    return b;
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
    (void)id;
    struct block* b = per_insn ? NULL : new_block(qemu_plugin_tb_vaddr(tb));
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        struct block* counter = per_insn ? new_block(qemu_plugin_insn_vaddr(insn)) : b;
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &counter->count, 1);
    }
}

static void report(qemu_plugin_id_t id, void* userdata)
{
    (void)id;
    (void)userdata;
    char line[64];
    for (struct chunk* c = chunks; c; c = c->next)
        for (size_t i = 0; i < c->used; ++i)
            if (c->blocks[i].count) {
                snprintf(line, sizeof line, "%" PRIx64 " %" PRIu64 "\n", c->blocks[i].vaddr, c->blocks[i].count);
                qemu_plugin_outs(line);
            }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv)
{
    (void)info;
    for (int i = 0; i < argc; ++i)
        if (!strncmp(argv[i], "per-insn", 8))
            per_insn = 1;
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
