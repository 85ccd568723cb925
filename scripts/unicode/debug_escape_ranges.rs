// Generates src/support/text_escape_table.cpp: run with
//   rustc -O scripts/unicode/debug_escape_ranges.rs -o /tmp/ranges && /tmp/ranges > /tmp/r.txt
// and paste the ranges. Rust's Debug form of a str is the reference the log lines follow.
// Prints the code point ranges that Rust's Debug form of a str writes as \u{..}.
fn main() {
    let mut ranges: Vec<(u32, u32)> = Vec::new();
    for cp in 0u32..=0x10FFFF {
        let Some(c) = char::from_u32(cp) else { continue };
        let s = c.to_string();
        let d = format!("{:?}", s);
        let escaped = d.starts_with("\"\\u{");
        if escaped {
            match ranges.last_mut() {
                Some(r) if r.1 + 1 == cp => r.1 = cp,
                _ => ranges.push((cp, cp)),
            }
        }
    }
    // Surrogates cannot occur in a str; join ranges across them.
    let mut merged: Vec<(u32, u32)> = Vec::new();
    for r in ranges {
        match merged.last_mut() {
            Some(m) if m.1 == 0xD7FF && r.0 == 0xE000 => m.1 = r.1,
            _ => merged.push(r),
        }
    }
    println!("{}", merged.len());
    for (a, b) in merged { println!("{:#x} {:#x}", a, b); }
}
