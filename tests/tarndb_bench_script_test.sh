#!/usr/bin/env bash
# pgbench 15 and tarndb-bench on the same scripts, against a PostgreSQL server of
# the test's own: for each case (drawn from pgbench's documentation of its
# meta-commands, operators and functions) the two must agree on whether the
# script is refused before the run, fails during it, or runs, and must leave the
# same rows in the table.
#
#   tarndb_bench_script_test.sh BUILD_DIR SOURCE_DIR
#
# Without PostgreSQL 15 binaries it skips, except under CI=true.
set -euo pipefail

# shellcheck source=support/bench-test-lib.sh
. "$2/tests/support/bench-test-lib.sh"
bench_test_begin tarn-script-test "$@"
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

start_pgbench_server "$server_env"
port=$TARN_TEST_PG_PORT
sql() { as_pg "$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d scripts -c "$*"; }
as_pg "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "CREATE DATABASE scripts" >/dev/null
sql "CREATE TABLE t (k text, v text)"
rows() { sql "SELECT coalesce(string_agg(k || '=' || coalesce(v, 'NULL'), ', ' ORDER BY k, v), '(none)') FROM t"; }

# What a status means. pgbench: 0 ran, 1 refused before the run, 2 failed in it.
# tarndb-bench: a run prints its summary, a refused script does not.
pgbench_class() { case $1 in 0) echo ran ;; 1) echo refused ;; *) echo failed ;; esac; }
tool_class() { # status stdout-file
  if [ "$1" -eq 0 ]; then echo ran
  elif grep -q 'transactions committed' "$2"; then echo failed
  else echo refused; fi
}

# compare NAME MODE EXPECTED [-D NAME=VALUE]: the script on standard input, run
# 3 times by one client in each tool; pgbench with -M MODE (simple where it
# substitutes text, as \; compounds need; extended where values go as
# parameters, as tarndb-bench always sends them).
compare() {
  local name=$1 mode=$2 expected=$3 status=0 pclass tclass prows trows
  shift 3
  cat >"$work/$name.sql"
  chmod 644 "$work/$name.sql"
  sql "TRUNCATE t"
  as_pg "$PG_BIN/pgbench" -h 127.0.0.1 -p "$port" -U postgres -n -t 3 -c 1 -M "$mode" "$@" -f "$work/$name.sql" scripts \
    >"$work/$name.pgbench" 2>&1 || status=$?
  pclass=$(pgbench_class "$status")
  prows=$(rows)
  sql "TRUNCATE t"
  status=0
  "$tool" --type postgres --server "127.0.0.1:$port" --user postgres --no-progress --database scripts \
    --workload "file:$work/$name.sql" --transactions 3 --threads 1 --max 1 --init 1 --keep 1 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  tclass=$(tool_class "$status" "$work/$name.out")
  trows=$(rows)
  if [ "$pclass" != "$expected" ]; then
    fail "$name: pgbench $pclass, the case expects $expected: $(tail -n 3 "$work/$name.pgbench")"
  elif [ "$tclass" != "$pclass" ]; then
    fail "$name: pgbench $pclass, tarndb-bench $tclass (exit $status): $(tail -n 3 "$work/$name.err")"
  elif [ "$prows" != "$trows" ]; then
    fail "$name: pgbench left [$prows], tarndb-bench [$trows]"
  else
    pass "$name: both $pclass${prows:+, rows [$trows]}"
  fi
}

# --- scripts that run: the rows they leave
compare arithmetic extended ran <<'SQL'
\set a 7 / 2 + 10 % 4 * 3
\set b (1 << 10) | 5 # 3
\set c case when :a > 5 then :a * 100 else -1 end
\set d hash(10, 5432) + hash_fnv1a(10, 5432) / 1000
\set e int(2.5) + int(-2.7) + abs(-9223372036854775807) - 9223372036854775807
\set f greatest(1, 2.5) + least(3, 2) + pow(2, 10) + sqrt(16) + mod(-7, 3)
\set g :client_id + :scale * 10 + ~5 + (-8 >> 1)
\set h 1 = 1.0 and not false and (null is null) and (5 notnull)
\set i null
\set j 5.0 / 2 + exp(0) + ln(1) + pi() - pi()
\set k permute(3, 1) + int(double(7) / 2)
INSERT INTO t VALUES ('a', :a::text), ('b', :b::text), ('c', :c::text), ('d', :d::text), ('e', :e::text),
  ('f', :f::text), ('g', :g::text), ('h', :h::text), ('i', :i::text), ('j', :j::text), ('k', :k::text);
SQL
compare gset-aset simple ran <<'SQL'
SELECT 2 AS two, 3 AS three \gset p_
SELECT 4 AS four \; SELECT 5 AS five \aset
SELECT generate_series(1, 3) AS many \aset
SELECT 1 AS nothing WHERE false \aset
SELECT 7 AS seven;
\gset
INSERT INTO t VALUES ('gset', (:p_two::int + :p_three::int)::text), ('aset', (:four::int * :five::int)::text),
  ('many', :many::text), ('own line', :seven::text);
SQL
compare if-chain extended ran <<'SQL'
\set x 2
\if :x = 1
INSERT INTO t VALUES ('if', 'one');
\elif :x = 2
  \if :scale = 1
INSERT INTO t VALUES ('if', 'two, scale 1');
  \else
INSERT INTO t VALUES ('if', 'two, other scale');
  \endif
\else
INSERT INTO t VALUES ('if', 'else');
\endif
\if null
INSERT INTO t VALUES ('if', 'null is true');
\elif 0.0
INSERT INTO t VALUES ('if', 'zero is true');
\else
INSERT INTO t VALUES ('if', 'else after null and zero');
\endif
SQL
compare shell extended ran <<'SQL'
\setshell n echo 42
\shell true
\setshell blank sh -c 'echo "  7 "'
\set m :n + :blank
INSERT INTO t VALUES ('shell', :m::text);
SQL
compare sleep extended ran <<'SQL'
\sleep 1 ms
\sleep 500us
\set n 2
\sleep :n ms
\sleep 0
INSERT INTO t VALUES ('sleep', 'done');
SQL
compare dollar-quotes extended ran <<'SQL'
CREATE OR REPLACE FUNCTION tarn_semi() RETURNS text LANGUAGE sql AS $body$
  SELECT 'not; split';
  SELECT 'a;b'
$body$;
INSERT INTO t VALUES ('dollar', tarn_semi() || $$;c$$ || $x$'$x$);
SQL
compare pipeline extended ran <<'SQL'
\startpipeline
INSERT INTO t VALUES ('pipe', '1');
\set two 2
INSERT INTO t VALUES ('pipe', :two::text);
\endpipeline
SQL
compare isolation extended ran <<'SQL'
BEGIN ISOLATION LEVEL REPEATABLE READ;
INSERT INTO t SELECT 'isolation', current_setting('transaction_isolation');
END;
SQL
compare define-comments extended ran -D word=hello <<'SQL'
-- a comment line
\set a 1 + \
  2
/* a block /* nested */ comment */ INSERT INTO t VALUES ('cont', :a::text), ('word', :word);
SQL
compare compound simple ran <<'SQL'
INSERT INTO t VALUES ('c1', '1') \; INSERT INTO t VALUES ('c2', '2');
SQL
# A compound is one transaction: the failure of its second statement takes the first back.
compare compound-fails simple failed <<'SQL'
INSERT INTO t VALUES ('c1', '1') \; SELEC 2;
SQL

# --- scripts refused before the run
while IFS='|' read -r name text; do
  printf '%b\n' "$text" >"$work/case.in"
  compare "$name" extended refused <"$work/case.in"
done <<'CASES'
unknown-command|\\foo 1
unbalanced|\\set x (1 + 2
chained-comparison|\\set x 2 < 3 < 4
unknown-function|\\set x foo(1)
argument-count|\\set x abs(1, 2)
big-literal|\\set x 9223372036854775808
sleep-unit|\\sleep 1 minutes
sleep-fraction|\\sleep 2.5 ms
else-alone|\\else
if-open|\\if true\nSELECT 1;
elif-after-else|\\if true\n\\else\n\\elif false\n\\endif
gset-alone|\\gset
gset-words|SELECT 1 \\gset a b
shell-empty|\\shell
setshell-empty|\\setshell x
CASES

# --- scripts that fail their client during the run, before anything is written
while IFS='|' read -r name text; do
  printf '%b\nINSERT INTO t VALUES (%s, %s);\n' "$text" "'$name'" "'written'" >"$work/case.in"
  compare "$name" extended failed -D s=abc <"$work/case.in"
done <<'CASES'
divide-by-zero|\\set x 1 / 0
modulo-zero|\\set x 5 % 0
undefined-variable|\\set x :nope + 1
overflow|\\set x 9223372036854775807 + 1
double-to-int|\\set x int(1e30)
empty-range|\\set x random(5, 1)
not-a-boolean|\\set x 1 and 2
zipfian-parameter|\\set x random_zipfian(1, 10, 1.0)
permute-size|\\set x permute(1, 0)
malformed-text|\\set x :s + 1
sleep-undefined|\\sleep :nope ms
gset-no-row|SELECT 1 AS a WHERE false \\gset
gset-two-rows|SELECT generate_series(1, 2) AS a \\gset
setshell-not-a-number|\\setshell x echo hi
shell-fails|\\shell false
sql-error|SELEC 1;
endpipeline-alone|\\endpipeline
pipeline-gset|\\startpipeline\nSELECT 1 AS a \\gset\n\\endpipeline
pipeline-open|\\startpipeline\nSELECT 1;
CASES

# A name that nothing sets stays in the text, as pgbench -M simple leaves it
# (-M extended sends it as a null parameter).
printf 'SELECT :nope;\n' >"$work/case.in"
compare unknown-sql-variable simple failed <"$work/case.in"

bench_test_summary
