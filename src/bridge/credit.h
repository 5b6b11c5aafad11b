// The credit windows of version 2 connections. Each side sends DATA only within the credit the
// other has granted. The PC grants the phone more as the client takes the phone's bytes, a
// quarter of its window at a time, so a client that stops reading stalls its own connection
// alone; the phone's grants let the connection's reader take more from its client.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bridge/conn_table.h"
#include "platform/platform.h"

struct channel;

// The bytes the client must take before the PC grants them again.
constexpr std::uint32_t CREDIT_GRANT_STEP = (1u << 20) / 4;

// The channel's sender of grants: the USB IN thread, which sees most bytes taken, must not wait
// on the pipe, so a thread of its own sends the CREDIT frames.
struct credit_grants {
    std::mutex mutex;  // guards pending and stop
    std::condition_variable wake;
    int pending = 0;  // some connection owes a grant
    int stop = 0;
    int started = 0;  // the run thread's alone
    thread_t thread{};
};

// For the reader of `slot`: waits until the phone lets it send. The bytes it may send now (at
// most `max`); `max` once the connection has been closed, when what the client sends is only
// dropped; 0 when it ended otherwise.
std::uint32_t credit_wait_send(conn_table *t, int slot, std::uint32_t max);
// The reader sent `n` bytes on `slot`.
void credit_spend(conn_table *t, int slot, std::uint32_t n);
// The phone granted `amount` more on `id`. 0, or -1 when that would take the credit beyond
// FRAME_CREDIT_MAX (the caller ends the connection); an id the PC does not hold is ignored.
int credit_add(conn_table *t, std::uint32_t id, std::uint32_t amount);
// What the phone's DATA of `len` bytes on a slot whose use is held means for its credit.
enum credit_check { CREDIT_OK, CREDIT_EXCEEDED, CREDIT_AFTER_SHUT };
credit_check credit_receive(conn_table *t, int slot, std::uint32_t len, std::uint32_t *had);
// The client of `slot` took `n` of the phone's bytes; a grant follows once enough are owed.
void credit_taken(channel *ch, int slot, std::size_t n);
// For the reader of `slot`, after its SHUT: waits until the connection is over (the phone's
// SHUT done, or the connection ended). 1 when both sides ended with SHUT.
int credit_wait_end(conn_table *t, int slot);
// Marks that the reader of `slot` sent SHUT.
void credit_shut_sent(conn_table *t, int slot);

// Test seam: while held, no grant is made (the bytes owed wait), so a test can spend the credit
// the phone holds down to the last byte without a grant racing it.
void credit_inject_hold_grants(bool hold);

// Starts and ends the channel's grant sender; 0, or -1 when the thread cannot start (logged).
int credit_grants_start(channel *ch);
void credit_grants_stop(channel *ch);
