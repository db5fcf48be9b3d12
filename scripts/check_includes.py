#!/usr/bin/env python3
"""Fails when a library's source includes a header of a library it does not depend on.

Usage: check_includes.py LIBRARY_GRAPH_FILE
       check_includes.py --self-test    (runs the check on a small generated tree)

The graph file is written at configure time (qh_check_library_graph in cmake/Qh.cmake), one library a line:
    name|home|dirs|excluded dirs|DEPS|TEST_DEPS|include roots|private include roots|acyclic dirs
with ';' between the items of a field and absolute paths for folders. A file belongs to the library whose
folders hold it (the deepest one); files under a testsupport/ folder below its home (the folder of its
CMakeLists.txt) belong to <name>_testsupport, and a "<stem>.pb.h" is generated from "<stem>.proto". A library's own
files may include its own headers and those of the libraries its DEPS reach; its tests, fuzz targets and
test support may also use what its TEST_DEPS reach, and the test support of any library they may use. A library's internals (the files below its private include roots) are
included only by its own files and by tests, and never by one of its public headers; so are the headers in an
internal/ folder, which the library's public headers may use. Among a library's acyclic dirs (its
ACYCLIC_DIRS), the includes of its own files (tests, fuzz targets and test support aside, which may reach any
layer to build what they check) form no circle: a folder that includes another may not be reached back from it.
Quoted includes that name no file of a library (system or generated headers) are not checked.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.c', '.cc', '.inc')


def read_graph(path):
    libs = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line:
                continue
            fields = line.split('|')
            name, home, dirs, excluded, deps, test_deps, roots, private = fields[:8]
            acyclic = fields[8] if len(fields) > 8 else ''
            split = lambda text: [x for x in text.split(';') if x]
            libs[name] = {
                'home': os.path.normpath(home),
                'dirs': [os.path.normpath(d) for d in split(dirs)],
                'excluded': [os.path.normpath(d) for d in split(excluded)],
                'deps': split(deps),
                'test_deps': split(test_deps),
                'roots': [os.path.normpath(d) for d in split(roots)],
                'private': [os.path.normpath(d) for d in split(private)],
                'acyclic': [os.path.normpath(d) for d in split(acyclic)],
            }
    return libs


def inside(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def owner_of(path, libs):
    """The library (or test support library) a file belongs to, or None."""
    best, depth = None, -1
    for name, lib in libs.items():
        for d in lib['dirs']:
            if inside(path, d) and len(d) > depth and not any(inside(path, x) for x in lib['excluded']):
                best, depth = name, len(d)
    if best is None:
        return None
    if 'testsupport' in os.path.relpath(path, libs[best]['home']).split(os.sep)[:-1]:
        return best + '_testsupport'
    return best


def internal(path, lib):
    return any(inside(path, r) for r in lib['private'])


def in_internal_folder(path, lib):
    return 'internal' in os.path.relpath(path, lib['home']).split(os.sep)[:-1]


def is_test_file(path):
    return path.endswith('_test.cpp') or path.endswith('_fuzz.cpp')


def reach(start, edges):
    seen, todo = set(), list(start)
    while todo:
        node = todo.pop()
        if node in seen:
            continue
        seen.add(node)
        todo.extend(edges.get(node, ()))
    return seen


def check(graph_file):
    libs = read_graph(graph_file)
    edges = {}
    for name, lib in libs.items():
        edges[name] = [d for d in lib['deps']]
        edges[name + '_testsupport'] = [name] + lib['test_deps']
    all_roots = []
    for lib in libs.values():
        for r in lib['roots'] + lib['private']:
            if r not in all_roots:
                all_roots.append(r)

    def resolve(including, text, lib):
        for base in [os.path.dirname(including)] + lib['roots'] + lib['private'] + all_roots:
            candidate = os.path.normpath(os.path.join(base, text))
            if os.path.isfile(candidate):
                return candidate
            if candidate.endswith('.pb.h') and os.path.isfile(candidate[:-len('.pb.h')] + '.proto'):
                return candidate[:-len('.pb.h')] + '.proto'
        return None

    violations = []
    seen_files = set()
    # (library, from folder, to folder) -> the first include that makes the edge: (path, line, text).
    folder_edges = {}
    for name, lib in sorted(libs.items()):
        for d in lib['dirs']:
            for folder, subfolders, files in os.walk(d):
                subfolders[:] = sorted(s for s in subfolders if s not in ('testdata', 'build'))
                for file in sorted(files):
                    path = os.path.join(folder, file)
                    if not file.endswith(SOURCE_SUFFIXES) or path in seen_files:
                        continue
                    # A library's folder may hold another's (src/Bootstrapper/core): each file is checked once, as
                    # a file of the library that owns it.
                    owner = owner_of(path, libs)
                    if owner is None or owner.removesuffix('_testsupport') != name:
                        continue
                    seen_files.add(path)
                    tests = owner.endswith('_testsupport') or is_test_file(path)
                    public_header = not file.endswith(('.cpp', '.c', '.cc')) and not internal(path, lib)
                    allowed = reach([owner] + (lib['test_deps'] + [name + '_testsupport'] if tests else []), edges)
                    with open(path, encoding='utf-8', errors='replace') as f:
                        for number, line in enumerate(f, 1):
                            m = INCLUDE.match(line)
                            if not m:
                                continue
                            target = resolve(path, m.group(1), lib)
                            if target is None:
                                continue
                            reached = owner_of(target, libs)
                            if reached is None:
                                continue
                            if reached == name and not tests:
                                ends = (acyclic_dir(path, lib), acyclic_dir(target, lib))
                                if None not in ends and ends[0] != ends[1]:
                                    folder_edges.setdefault((name,) + ends, (path, number, m.group(1)))
                            target_lib = reached.removesuffix('_testsupport')
                            if internal(target, libs[target_lib]) or in_internal_folder(target, libs[target_lib]):
                                if target_lib == name and public_header and internal(target, lib):
                                    violations.append('%s:%d: public header of %s includes "%s" of its internals' % (
                                        os.path.relpath(path), number, name, m.group(1)))
                                    continue
                                if target_lib != name and not tests:
                                    violations.append('%s:%d: %s includes "%s" of the internals of %s' % (
                                        os.path.relpath(path), number, owner, m.group(1), target_lib))
                                    continue
                            if reached in allowed:
                                continue
                            if tests and reached.endswith('_testsupport') and reached[:-12] in allowed:
                                continue
                            violations.append('%s:%d: %s includes "%s" of %s, which is not among its %s' % (
                                os.path.relpath(path), number, owner, m.group(1), reached,
                                'DEPS or TEST_DEPS' if tests else 'DEPS'))
    return violations + folder_circles(libs, folder_edges)


def acyclic_dir(path, lib):
    """The deepest of the library's acyclic dirs that holds the file, or None."""
    holders = [d for d in lib['acyclic'] if inside(path, d)]
    return max(holders, key=len) if holders else None


def folder_circles(libs, folder_edges):
    """One violation per circle of folders, named by the include that closes each step."""
    violations = []
    for name, lib in sorted(libs.items()):
        edges = {}
        for (library, start, end) in sorted(folder_edges):
            if library == name:
                edges.setdefault(start, []).append(end)
        reported = set()
        for first in sorted(edges):
            circle = find_circle(first, edges)
            if circle is None or frozenset(circle) in reported:
                continue
            reported.add(frozenset(circle))
            steps = list(zip(circle, circle[1:] + circle[:1]))
            short = lambda d: os.path.relpath(d, lib['home'])
            path, number, _ = folder_edges[(name,) + steps[0]]
            violations.append('%s:%d: include circle among the folders of %s: %s, by %s' % (
                os.path.relpath(path), number, name, ' -> '.join(short(d) for d in circle + circle[:1]),
                '; '.join('%s:%d includes "%s"' % ((os.path.relpath(folder_edges[(name, a, b)][0]),) +
                                                  folder_edges[(name, a, b)][1:]) for a, b in steps)))
    return violations


def find_circle(first, edges):
    """A shortest circle of folders through `first`, as its folders in order, or None."""
    paths, todo = {first: [first]}, [first]
    while todo:
        node = todo.pop(0)
        for nxt in edges.get(node, ()):
            if nxt == first:
                return paths[node]
            if nxt not in paths:
                paths[nxt] = paths[node] + [nxt]
                todo.append(nxt)
    return None


def self_test():
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        files = {
            'low/Low.h': '',
            'low/testsupport/Fake.h': '#include "low/Low.h"\n',
            'low/gen/msg.proto': '',
            'low/Uses.cpp': '#include "high/High.h"\n#include <vector>\n#include "nowhere.h"\n',
            'high/High.h': '#include "low/Low.h"\n#include "low/gen/msg.pb.h"\n',
            'high/High_test.cpp': '#include "low/testsupport/Fake.h"\n',
            'high/Peek.cpp': '#include "low/testsupport/Fake.h"\n',
            'high/tool/main.cpp': '#include "other/Other.h"\n',
            'other/Other.h': '',
            'other/Reach.cpp': '#include "Other.h"\n#include "../low/Low.h"\n',
            'low/source/low/Impl.h': '',
            'low/source/low/Impl.cpp': '#include "low/Impl.h"\n#include "low/Low.h"\n',
            'low/include/low/Api.h': '#include "low/Impl.h"\n',
            'high/Inside.cpp': '#include "low/Impl.h"\n',
            'high/Inside_test.cpp': '#include "low/Impl.h"\n',
            'high/nested/Nested.cpp': '#include "low/Low.h"\n',
            'low/internal/Detail.h': '',
            'low/Facade.h': '#include "low/internal/Detail.h"\n',
            'high/Detail.cpp': '#include "low/internal/Detail.h"\n',
            'ring/a/A.h': '',
            'ring/a/A.cpp': '#include "ring/b/B.h"\n',
            'ring/a/A_test.cpp': '#include "ring/c/C.h"\n',
            'ring/b/B.h': '',
            'ring/b/B.cpp': '#include "ring/a/A.h"\n',
            'ring/c/C.h': '#include "ring/a/A.h"\n',
        }
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), 'w') as f:
                f.write(text)
        graph = os.path.join(root, 'graph.txt')
        j = lambda *parts: os.path.join(root, *parts)
        with open(graph, 'w') as f:
            f.write('low|%s|%s||gen||%s;%s|%s\n' % (j('low'), j('low'), j('low', 'include'), root, j('low', 'source')))
            f.write('high|%s|%s|%s|low||%s|\n' % (j('high'), j('high'), j('high', 'tool'), root))
            f.write('other|%s|%s||||%s|\n' % (j('other'), j('other'), root))
            f.write('nested|%s|%s||||%s|\n' % (j('high', 'nested'), j('high', 'nested'), root))
            f.write('gen|%s|%s|||||\n' % (j('low', 'gen'), j('low', 'gen')))
            f.write('ring|%s|%s||||%s||%s\n' % (j('ring'), j('ring'), root,
                                                 ';'.join(j('ring', d) for d in ('a', 'b', 'c'))))
        found = sorted(v.split(': ', 1)[1].split(',')[0] for v in check(graph))
    expected = [
        'high includes "low/Impl.h" of the internals of low',
        'high includes "low/internal/Detail.h" of the internals of low',
        'high includes "low/testsupport/Fake.h" of low_testsupport',
        'include circle among the folders of ring: a -> b -> a',
        'low includes "high/High.h" of high',
        'nested includes "low/Low.h" of low',
        'other includes "../low/Low.h" of low',
        'public header of low includes "low/Impl.h" of its internals',
    ]
    if found != expected:
        print('self-test failed: found %s, expected %s' % (found, expected))
        return 1
    print('self-test passed')
    return 0


def main():
    if sys.argv[1:] == ['--self-test']:
        return self_test()
    violations = check(sys.argv[1])
    for v in violations:
        print(v)
    if violations:
        print('%d include(s) reach libraries their library does not depend on, or internals of another library, '
              'or close a circle among the acyclic folders of a library: '
              'add the library to DEPS (or TEST_DEPS for tests) if the layering allows it, '
              'include a public header, or move the code.' % len(violations))
        return 1
    print('includes match the declared library dependencies')
    return 0


if __name__ == '__main__':
    sys.exit(main())
