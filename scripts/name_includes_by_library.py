#!/usr/bin/env python3
"""Names every contrib library's headers in an include by the library's name, and keeps kavo's internals private.

Usage: scripts/name_includes_by_library.py [--dry-run]     (from anywhere inside the repository)

  contrib/qhl_dl2/<layer>/source/<layer>/...  ->  contrib/qhl_dl2/source/qhl_dl2/<layer>/...   "qhl_dl2/<layer>/..."
  contrib/qhl_dl2/testsupport/...             ->  contrib/qhl_dl2/source/qhl_dl2/testsupport/... "qhl_dl2/testsupport/..."
  contrib/qhl_kavo/source/<folder>/...        ->  contrib/qhl_kavo/source/kavo/<folder>/...      "kavo/<folder>/..."
  kavo's ContainerLRU.h, which its public ContainerHandler.h needs, joins the public headers in include/kavo/.

Then it rewrites the include lines and every path written out in the tree (CMake, scripts, notes), sets the two
libraries' include roots, gives the benchmarks that use kavo's internals its test support (the one way to them from
outside kavo), and lays out the touched C++ files again (their include order changes). It works on whatever the tree
holds when it runs, so it can be run again on a newer tree: a second run finds nothing left to move and changes nothing.
"""
import os
import re
import subprocess
import sys

DL2 = 'contrib/qhl_dl2'
DL2_LAYERS = ('shared', 'net', 'http', 'tls', 'fetcher', 'proxy', 'downloader')
DL2_ROOT = DL2 + '/source'
KAVO = 'contrib/qhl_kavo'
KAVO_PRIVATE = KAVO + '/source'
KAVO_FOLDERS = ('game', 'user', 'util', 'testsupport')  # and any other folder found directly in source/
KAVO_PUBLIC_MOVES = {'game/container/ContainerLRU.h': 'kavo/container/ContainerLRU.h'}
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.c', '.cc', '.inc')
INCLUDE = re.compile(r'^(\s*#\s*include\s+")([^"]+)(".*)$')
DRY_RUN = '--dry-run' in sys.argv[1:]


def git(*args, capture=True):
    return subprocess.run(['git', *args], check=True, text=True, capture_output=capture).stdout


def tracked():
    return [f for f in git('ls-files', '-z').split('\0') if f and os.path.isfile(f)]


def folder_moves():
    """(old folder, new folder) pairs of what is still to move, in the tree as it stands."""
    moves = [('%s/%s/source/%s' % (DL2, layer, layer), '%s/qhl_dl2/%s' % (DL2_ROOT, layer)) for layer in DL2_LAYERS]
    moves.append((DL2 + '/testsupport', DL2_ROOT + '/qhl_dl2/testsupport'))
    found = sorted(e for e in os.listdir(KAVO_PRIVATE) if e != 'kavo' and os.path.isdir(os.path.join(KAVO_PRIVATE, e)))
    for entry in sorted(set(KAVO_FOLDERS) | set(found)):
        moves.append(('%s/%s' % (KAVO_PRIVATE, entry), '%s/kavo/%s' % (KAVO_PRIVATE, entry)))
    return moves


def file_moves(files):
    """Every tracked file to move, old path -> new path."""
    moved = {}
    for old, new in folder_moves():
        for f in files:
            if f.startswith(old + '/'):
                moved[f] = new + f[len(old):]
    for internal, public in KAVO_PUBLIC_MOVES.items():
        for f in files:
            current = moved.get(f, f)
            if current == '%s/kavo/%s' % (KAVO_PRIVATE, internal):
                moved[f] = '%s/include/%s' % (KAVO, public)
    return moved


def path_rewrites():
    """Old path prefixes written out in the tree (from the repository root) and what they become, longest first."""
    pairs = [(old + '/', new + '/') for old, new in folder_moves()]
    for internal, public in KAVO_PUBLIC_MOVES.items():
        pairs.append(('%s/%s' % (KAVO_PRIVATE, internal), '%s/include/%s' % (KAVO, public)))
        pairs.append(('%s/kavo/%s' % (KAVO_PRIVATE, internal), '%s/include/%s' % (KAVO, public)))
    return sorted(pairs, key=lambda p: -len(p[0]))


def new_spelling(text, including_dir, exists):
    """The include text a header of the two libraries is named by now, or None when it is not one of theirs."""
    if text in KAVO_PUBLIC_MOVES.values() or text.startswith('qhl_dl2/'):
        return None  # already named by its library
    if text.startswith('kavo/') and exists(text):
        return None
    if os.path.isfile(os.path.join(including_dir, text)):
        return None  # relative to the including file, whose folder moved with it
    if text.startswith('kavo/') and text[len('kavo/'):] in KAVO_PUBLIC_MOVES:
        return KAVO_PUBLIC_MOVES[text[len('kavo/'):]]  # an internal header that became public
    top = text.split('/', 1)[0]
    candidates = []
    if top in DL2_LAYERS or top == 'testsupport':
        candidates.append('qhl_dl2/' + text)
    candidates.append(KAVO_PUBLIC_MOVES.get(text, 'kavo/' + text))
    found = [c for c in candidates if exists(c)]
    return found[0] if len(found) == 1 else None


def remove_empty_folders(top):
    for folder, _, _ in sorted(os.walk(top), key=lambda w: -len(w[0])):
        if folder != top and not os.listdir(folder):
            os.rmdir(folder)


def main():
    os.chdir(git('rev-parse', '--show-toplevel').strip())
    files = tracked()
    moved = file_moves(files)
    rewrites = path_rewrites()
    for old, new in sorted(moved.items()):
        print('move %s -> %s' % (old, new))
        if not DRY_RUN:
            os.makedirs(os.path.dirname(new), exist_ok=True)
            git('mv', old, new)
    if not DRY_RUN:
        remove_empty_folders(DL2)
        remove_empty_folders(KAVO)
    present = set(moved.get(f, f) for f in files)

    def exists(text):
        return any(os.path.join(root, text) in present for root in (DL2_ROOT, KAVO + '/include', KAVO_PRIVATE))

    touched_cpp = []
    for f in sorted(present):
        if f == 'scripts/name_includes_by_library.py':
            continue
        try:
            with open(f if not DRY_RUN else next((o for o, n in moved.items() if n == f), f), encoding='utf-8') as h:
                text = h.read()
        except UnicodeDecodeError:
            continue
        new = text
        for old_prefix, new_prefix in rewrites:
            new = new.replace(old_prefix, new_prefix)
        if f.endswith(SOURCE_SUFFIXES):
            lines = new.split('\n')
            for i, line in enumerate(lines):
                m = INCLUDE.match(line)
                spelled = m and new_spelling(m.group(2), os.path.dirname(f) if not DRY_RUN else '/nowhere', exists)
                if spelled:
                    lines[i] = m.group(1) + spelled + m.group(3)
            new = '\n'.join(lines)
        if new != text:
            print('rewrite %s' % f)
            if DRY_RUN:
                continue
            with open(f, 'w', encoding='utf-8') as h:
                h.write(new)
            if f.endswith(SOURCE_SUFFIXES):
                touched_cpp.append(f)
    if DRY_RUN:
        return 0
    set_include_roots()
    give_benchmarks_kavo_test_support()
    if touched_cpp:
        subprocess.run(['clang-format-14', '-i', *touched_cpp], check=True)
    return 0


def edit(path, change):
    with open(path, encoding='utf-8') as handle:
        text = handle.read()
    new = change(text)
    if new != text:
        print('rewrite %s' % path)
        with open(path, 'w', encoding='utf-8') as handle:
            handle.write(new)


def set_include_roots():
    def dl2(text):
        text = re.sub(r'(qh_library\(NAME qhl_dl2\s+DIRS)[^\n]*', r'\1 source', text)
        text = re.sub(r'PUBLIC_INCLUDES [^\n]*\n(\s+\$\{CMAKE_CURRENT_SOURCE_DIR\}[^\n]*\n)*',
                      'PUBLIC_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/source\n', text)
        text = text.replace('Headers are included by their layer folder:', "Headers are included by the library's name:")
        return text.replace('"shared/Action.h", "net/StandardNetwork.h"',
                            '"qhl_dl2/shared/Action.h", "qhl_dl2/net/StandardNetwork.h"')

    def kavo(text):
        text = text.replace('PUBLIC_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/source\n',
                            'PUBLIC_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include\n'
                            '  PRIVATE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/source\n')
        text = text.replace('# include/kavo/ (included as "kavo/..."), the implementation under source/.',
                            '# include/kavo/ (included as "kavo/..."), the implementation and its internal\n'
                            '# headers under source/kavo/, private to the library and its tests.')
        return text

    edit(DL2 + '/CMakeLists.txt', dl2)
    edit(KAVO + '/CMakeLists.txt', kavo)
    # The benchmarks' own way to the download stack's test support is its public include root now.
    for part in sorted(os.listdir('bench')):
        if part.endswith('.cmake'):
            edit(os.path.join('bench', part), lambda text: re.sub(
                r'target_include_directories\(\w+ PRIVATE \$\{PROJECT_SOURCE_DIR\}/contrib/qhl_dl2\)\n', '', text))


def give_benchmarks_kavo_test_support():
    internal = re.compile(r'^\s*#\s*include\s+"kavo/(game|user|util|testsupport)/', re.M)
    for part in sorted(os.listdir('bench')):
        if not part.endswith('.cmake'):
            continue
        path = os.path.join('bench', part)

        def add(text):
            def one(m):
                sources, deps = m.group(2), m.group(3)
                uses = any(internal.search(open(os.path.join('bench', os.path.basename(s)), encoding='utf-8').read())
                           for s in re.findall(r'\S+\.cpp', sources) if os.path.isfile(os.path.join('bench', os.path.basename(s))))
                if not uses or 'kavo_testsupport' in deps.split():
                    return m.group(0)
                return '%sDEPS %s)' % (m.group(1) + sources, re.sub(r'\bkavo\b(?!_)', 'kavo kavo_testsupport', deps, 1)
                                       if re.search(r'\bkavo\b(?!_)', deps) else 'kavo_testsupport ' + deps)
            return re.sub(r'(qh_bench\(\w+ SOURCES )([^)]*?)DEPS ([^)]*)\)', one, text)

        edit(path, add)


if __name__ == '__main__':
    sys.exit(main())
