#include "bridge/negotiation.h"

#include <chrono>

#include "base/log.h"
#include "base/run_state.h"
#include "bridge/channel.h"

int proto_version(const channel *ch) { return ch->proto.version.load(); }

int proto_probe(channel *ch) {
    std::uint8_t probe[FRAME_PROBE_LEN];
    frame_put_probe(probe, proto_pc_hello());
    {
        std::lock_guard<std::mutex> lock(ch->proto.mutex);
        ch->proto.probe_tick = tick_ms();
    }
    return send_frame(ch, CMD_DATA, FRAME_CONTROL_ID, probe, FRAME_PROBE_LEN);
}

// Under the protocol's mutex.
static void fix_version(proto_state *p, int version) {
    if (version == 2) p->in_max = FRAME_V2_MAX_PAYLOAD;
    p->version = version;
    p->fixed.notify_all();
}

int proto_wait(channel *ch) {
    proto_state *p = &ch->proto;
    std::unique_lock<std::mutex> lock(p->mutex);
    for (;;) {
        if (p->version != 0) return p->version;
        if (g_exit || ch->dead || ch->ending) return 0;
        std::uint32_t waited = tick_ms() - p->probe_tick;
        if (waited >= NEGOTIATE_MS) {
            // An app that neither knows the probe nor answers DATA for an unknown id.
            fix_version(p, 1);
            return 1;
        }
        // Bounded, so a stop request is seen while the app keeps silent.
        std::uint32_t left = NEGOTIATE_MS - waited;
        p->fixed.wait_for(lock, std::chrono::milliseconds(left < 50 ? left : 50));
    }
}

void proto_wake(channel *ch) {
    std::lock_guard<std::mutex> lock(ch->proto.mutex);
    ch->proto.fixed.notify_all();
}

void proto_control(channel *ch, std::uint8_t cmd, const std::uint8_t *payload, std::uint32_t len) {
    proto_state *p = &ch->proto;
    std::lock_guard<std::mutex> lock(p->mutex);
    if (cmd == CMD_CLOSE) {
        // An app of version 1 dropping the probe; later ones mean nothing.
        if (p->version == 0) fix_version(p, 1);
        return;
    }
    frame_hello h;
    if (frame_get_hello(payload, len, &h) != 0 || h.version < 2 ||
        h.max_payload < FRAME_MAX_PAYLOAD) {
        logE("bad hello from phone, speaking version 1");
        if (p->version == 0) fix_version(p, 1);
        return;
    }
    if (p->version != 0) {
        if (p->version == 1 && !p->late_hello_said) {
            p->late_hello_said = 1;
            logE("hello from phone after version 1 was fixed, ignored");
        }
        return;
    }
    p->peer = h;
    // The PC's HELLO is queued before the version is fixed, so it goes out before any OPEN.
    frame_put_header(p->hello_buf, FRAME_CONTROL_ID, CMD_HELLO, FRAME_HELLO_LEN);
    frame_put_hello(p->hello_buf + FRAME_HEADER_LEN, proto_pc_hello());
    p->hello.data = p->hello_buf;
    p->hello.len = static_cast<int>(sizeof p->hello_buf);
    if (link_post(ch, &p->hello) != 0) return;  // the channel is down
    logI("phone speaks protocol version 2");
    fix_version(p, 2);
}
