package com.dorvanta.varcelle;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.Random;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;

/**
 * What the link tests share: a fake PC, a link on it whose log lines are kept, and the link closed
 * after each test. A test class passes the options it needs beyond the log.
 */
abstract class LinkFixture {
    FakeAccessory pc = new FakeAccessory();
    final FakeAccessory.Lines log = new FakeAccessory.Lines();
    AccessoryLink link;

    LinkFixture() {
        this(new LinkOptions());
    }

    LinkFixture(LinkOptions options) {
        link = new AccessoryLink(pc.in, pc.out, options.setLog(log));
    }

    @AfterEach
    void closeLink() {
        link.close();
    }

    /** A fresh PC, and a link on it with these options in place of the first link. */
    AccessoryLink relink(LinkOptions options) {
        link.close();
        pc = new FakeAccessory();
        link = new AccessoryLink(pc.in, pc.out, options.setLog(log));
        return link;
    }

    /** Opens connection {@code id} as the PC does: what the link accepted for it. */
    Connection open(int id) throws IOException {
        return pc.open(link, id);
    }

    /** n bytes that are the same for the same n. */
    static byte[] random(int n) {
        byte[] b = new byte[n];
        new Random(n).nextBytes(b);
        return b;
    }

    /** Exactly n bytes of in; fails if it ends before. */
    static byte[] readExactly(InputStream in, int n) throws IOException {
        byte[] b = new byte[n];
        int got = 0;
        while (got < n) {
            int r = in.read(b, got, n - got);
            if (r < 0) throw new IOException("end of stream after " + got);
            got += r;
        }
        return b;
    }

    /** Everything in up to the end of the stream. */
    static byte[] readToEnd(InputStream in) throws IOException {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        int n;
        while ((n = in.read(buffer)) > 0) all.write(buffer, 0, n);
        return all.toByteArray();
    }

    /** Writes on a thread of its own; the failure, if any, in the reference. */
    static Thread writeAsync(final Connection c, final byte[] data, final AtomicReference<Throwable> failure) {
        Thread t = new Thread(() -> {
            try {
                c.getOutputStream().write(data);
            } catch (Throwable e) {
                failure.set(e);
            }
        });
        t.start();
        return t;
    }
}
