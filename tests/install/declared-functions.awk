# Reads `llvm-dwarfdump --debug-info` of a library and prints one line per
# function that has a linkage name:
#
#   LINKAGE_NAME callable|member FILE...
#
# "member" marks a private or protected member function, which a consumer
# cannot call; FILE... are the files that the function's entries name as
# where it is declared (a header where another unit calls it, the source
# file where it is defined).
function value(line) {
    sub(/^[^(]*\("?/, "", line)
    sub(/"?\)$/, "", line)
    return line
}
function flush(   acc) {
    if (tag == "DW_TAG_subprogram") {
        if (link == "" && ref != "")
            link = name_at[ref]
        if (link != "") {
            name_at[off] = link
            if (file != "")
                files[link] = files[link] " " file
            if (ref == "" && (parent == "DW_TAG_class_type" || parent == "DW_TAG_structure_type" ||
                              parent == "DW_TAG_union_type")) {
                acc = access
                if (acc == "")
                    acc = parent == "DW_TAG_class_type" ? "private" : "public"
                if (acc != "public")
                    member[link] = 1
            }
        }
    }
    tag = ""; link = ""; file = ""; ref = ""; access = ""
}
/^0x[0-9a-f]+: +(DW_TAG_|NULL)/ {
    flush()
    off = $1
    sub(":", "", off)
    rest = $0
    sub(/^0x[0-9a-f]+:/, "", rest)
    match(rest, /^ */)
    depth = RLENGTH
    if ($2 == "NULL")
        next
    tag = $2
    tag_at[depth] = tag
    parent = tag_at[depth - 2]
    next
}
/DW_AT_linkage_name/ { link = value($0); next }
/DW_AT_decl_file/ { file = value($0); next }
/DW_AT_specification|DW_AT_abstract_origin/ {
    r = $0
    sub(/^[^(]*\(/, "", r)
    sub(/[ )].*/, "", r)
    ref = r
    next
}
/DW_AT_accessibility/ { access = $0 ~ /public/ ? "public" : "private"; next }
END {
    flush()
    for (l in files)
        print l, (l in member) ? "member" : "callable", files[l]
}
