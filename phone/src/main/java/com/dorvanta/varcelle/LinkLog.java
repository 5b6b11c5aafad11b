package com.dorvanta.varcelle;

/** Where a link reports what went wrong on it (on Android, for example, {@code android.util.Log}). */
public interface LinkLog {
    void log(String line);

    /** Lines go to standard error, which Android sends to its log too. */
    LinkLog STDERR = new LinkLog() {
        @Override
        public void log(String line) {
            System.err.println("varcelle: " + line);
        }
    };

    LinkLog NONE = new LinkLog() {
        @Override
        public void log(String line) {}
    };
}
