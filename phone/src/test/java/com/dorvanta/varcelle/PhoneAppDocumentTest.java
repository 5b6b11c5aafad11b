package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.FakeAccessory.hex;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** The byte examples of the app developers' document, checked against this library's coder. */
class PhoneAppDocumentTest {
    private static final Pattern BLOCK = Pattern.compile(
            "```frame\\n(OPEN|DATA|CLOSE) id=(\\d+)(?: payload=\"([^\"]*)\")?\\n([0-9A-F ]+)\\n```");
    // Version 2's examples: a command, an id and named values ("probe", "window=1048576", ...).
    private static final Pattern BLOCK_V2 = Pattern.compile(
            "```frame\\n(OPEN|DATA|HELLO|CREDIT|SHUT) id=(\\d+)((?: (?:probe|[a-z_]+=\\d+))+)?\\n([0-9A-F ]+)\\n```");

    private static String document() throws IOException {
        File doc = new File(System.getProperty("varcelle.docs", "../docs"), "phone-app.md");
        InputStream in = new FileInputStream(doc);
        try {
            return new String(LinkFixture.readToEnd(in), "UTF-8");
        } finally {
            in.close();
        }
    }

    @Test
    void everyFrameExampleIsWhatTheLibraryWrites() throws IOException {
        Matcher m = BLOCK.matcher(document());
        int examples = 0;
        while (m.find()) {
            int command = m.group(1).equals("OPEN") ? 1 : m.group(1).equals("DATA") ? 2 : 3;
            byte[] payload = m.group(3) == null ? new byte[0] : m.group(3).getBytes("UTF-8");
            byte[] expected = hex(m.group(4));
            byte[] written = Frames.frame(Integer.parseInt(m.group(2)), command, payload, 0, payload.length);
            assertArrayEquals(expected, written, m.group(0));
            examples++;
        }
        assertTrue(examples >= 4, "examples found: " + examples);
    }

    /**
     * Version 2's examples: the frames this library writes (HELLO, CREDIT, SHUT, the OPEN of a
     * connection to the PC) come out of its coder byte for byte, and the probe is one it answers.
     */
    @Test
    void everyVersion2ExampleIsWhatTheLibraryWritesOrAnswers() throws Exception {
        Matcher m = BLOCK_V2.matcher(document());
        int examples = 0;
        while (m.find()) {
            String name = m.group(1);
            int id = (int) Long.parseLong(m.group(2));
            Map<String, Long> values = new HashMap<String, Long>();
            boolean probe = false;
            if (m.group(3) != null) {
                for (String part : m.group(3).trim().split(" ")) {
                    if (part.equals("probe")) {
                        probe = true;
                    } else {
                        String[] kv = part.split("=");
                        values.put(kv[0], Long.parseLong(kv[1]));
                    }
                }
            }
            byte[] expected = hex(m.group(4));
            if (probe) {
                assertAnswered(expected, m.group(0));
            } else if (name.equals("HELLO")) {
                assertArrayEquals(expected, Frames.hello(values.get("version").intValue(),
                        values.get("max_payload").intValue(), values.get("window").intValue()), m.group(0));
            } else if (name.equals("CREDIT")) {
                assertArrayEquals(expected, Frames.credit(id, values.get("count").intValue()), m.group(0));
            } else if (name.equals("SHUT")) {
                assertArrayEquals(expected, Frames.frame(id, Frames.CMD_SHUT), m.group(0));
            } else if (name.equals("OPEN") && values.containsKey("port")) {
                assertArrayEquals(expected, Frames.openToPort(id, values.get("port").intValue()), m.group(0));
            } else {
                continue; // a version 1 frame, checked above
            }
            examples++;
        }
        assertTrue(examples >= 6, "version 2 examples found: " + examples);
    }

    /** The probe, fed to a link, draws a HELLO: the library takes it for what it is. */
    private static void assertAnswered(byte[] probe, String example) throws Exception {
        FakeAccessory pc = new FakeAccessory();
        AccessoryLink link = new AccessoryLink(pc.in, pc.out, new LinkOptions().setLog(LinkLog.NONE));
        try {
            link.start();
            pc.send(probe);
            List<FakeAccessory.Frame> answer = pc.awaitFrames(1);
            assertEquals(1, answer.size(), example);
            assertEquals(Frames.CMD_HELLO, answer.get(0).command, example);
        } finally {
            link.close();
        }
    }
}
