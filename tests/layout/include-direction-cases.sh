#!/bin/sh
# Runs include-direction.sh on small trees made here, one include each, and
# checks that it refuses exactly the includes that point the wrong way.
set -eu
checker=$(cd "$(dirname "$0")" && pwd)/include-direction.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# expected  including file                 included header
while read -r expected file target; do
    tree="$work/case"
    rm -rf "$tree"
    mkdir -p "$tree/platform" "$tree/net2" "$tree/$(dirname "$file")"
    printf '#include "%s"\n' "$target" > "$tree/$file"
    if sh "$checker" "$tree" > "$work/out" 2>&1; then got=pass; else got=fail; fi
    if [ "$got" != "$expected" ]; then
        echo "FAILED: $file including $target: expected $expected, got $got"
        cat "$work/out"
        failed=1
    fi
done <<'CASES'
pass platform/tvkutil/a.cpp        platform/tvkcore/exceptions.hpp
fail platform/tvklink/a.hpp        net2/exceptions.hpp
fail platform/tvkutil/a.cpp        security/gost-sign.hpp
fail security/a.hpp                net2/exceptions.hpp
pass security/a.cpp                platform/tvkutil/hash.hpp
fail net2/a.cpp                    app/repository.hpp
pass net2/stream/a.cpp             security/gost-crypto.hpp
fail app/a.cpp                     app/depotsync/config.hpp
pass app/depotsync/a.cpp           app/settings.hpp
fail app/a.cpp                     tools/service/x.hpp
fail net2/a.cpp                    tests/common/test-env.hpp
pass tools/service/a.cpp           app/depotsync/config.hpp
pass tests/net2/a.cpp              app/repository.hpp
pass net2/stream/a.cpp             net2/detail/ip.hpp
pass net2/a.cpp                    detail/ip.hpp
pass platform/tvkcore/a.cpp        platform/tvkcore/detail/raise.hpp
fail platform/tvklink/a.cpp        platform/tvkcore/detail/raise.hpp
fail tools/service/a.cpp           app/detail/client-io.hpp
fail app/a.cpp                     net2/detail/ip.hpp
pass tests/app/a.cpp               app/detail/client-io.hpp
fail app/depotsync/a.cpp           app/detail/known-digests.hpp
fail tests/app/depotsync/a.cpp     app/detail/known-digests.hpp
pass app/depotsync/a.cpp           app/depotsync/detail/x.hpp
fail tests/app/a.cpp               net2/detail/ip.hpp
fail security/a.cpp                ../net2/exceptions.hpp
pass security/a.cpp                ../platform/tvkcore/exceptions.hpp
pass app/a.cpp                     boost/asio.hpp
CASES

# A folder that is not the source root is an error, never a pass.
if sh "$checker" "$work/none" > /dev/null 2>&1; then
    echo "FAILED: a missing source root passed"
    failed=1
fi
exit $failed
