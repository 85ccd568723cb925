// Prints the expected values of tests/support/text_test.cpp from Rust's str::trim*, Debug and
// String::from_utf8_lossy, which are the behaviour the text helpers follow:
//   rustc scripts/unicode/text_reference_cases.rs -o /tmp/cases && /tmp/cases
fn cpp(s: &str) -> String { // C++ string literal with \x escapes for non-ASCII / controls
    let mut o = String::from("\"");
    let bytes = s.as_bytes();
    let mut i = 0;
    while i < bytes.len() { let b = bytes[i];
        if b == b'"' || b == b'\\' { o.push('\\'); o.push(b as char); }
        else if b >= 0x20 && b < 0x7f { 
            // after a \x escape a hex digit would be absorbed: break the literal
            if o.ends_with(|c: char| c.is_ascii_hexdigit()) && i>0 && bytes[i-1] >= 0x80 || (i>0 && (bytes[i-1]<0x20 || bytes[i-1]==0x7f)) && (b as char).is_ascii_hexdigit() { o.push_str("\" \""); }
            o.push(b as char); }
        else { o.push_str(&format!("\\x{:02x}", b)); }
        i += 1; }
    o.push_str("\"sv"); o
}
fn main() {
    let texts = ["", "plain", "  a b  ", "\t\n\u{b}\u{c}\r x \u{85}", "\u{a0}\u{1680}\u{2000}\u{200a}y\u{2028}\u{2029}\u{202f}\u{205f}\u{3000}",
        "\u{200b}z\u{200b}", "\u{feff}bom", "\u{1c}\u{1d}\u{1e}\u{1f}", "  ", "\u{3000}", "é ", "a\"b", "it's", "back\\slash", "\0\u{1}\u{7f}\u{9f}",
        "tab\there", "\u{301}a\u{301}", "emoji \u{1F600}", "\u{e000}\u{10ffff}", "\u{ad}soft", "\u{378}", "line1\r\nline2"];
    for t in texts { println!("    {{{}, {}, {}}},", cpp(t), cpp(t.trim()), cpp(&format!("{:?}", t))); }
    println!("// trim_start / trim_end");
    for t in texts { println!("    {{{}, {}, {}}},", cpp(t), cpp(t.trim_start()), cpp(t.trim_end())); }
    println!("// lossy");
    let bad: [&[u8]; 12] = [b"\x80", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf0\x9f\x98", b"a\xf0\x9f\x98b", b"\xe2\x82", b"\xff\xfe", b"\xc2\x41", b"\xf1\x80\x80\xe1\x80\xc2", b"ok\xe2\x82\xac"];
    for b in bad { let l = String::from_utf8_lossy(b); let v = std::str::from_utf8(b).is_ok();
        let inb: String = b.iter().map(|x| format!("\\x{:02x}", x)).collect();
        println!("    {{\"{}\"sv, {}, {}}},", inb, cpp(&l), v); }
}
