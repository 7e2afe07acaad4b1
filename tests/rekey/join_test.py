"""velmora rekey runs in parts that several processes walk (--parts, --join) on PostgreSQL: a
joiner takes the parts nobody holds and the last process to end the walk closes the run;
several processes with one of them killed; a part held on another machine; the run's policy
for undecided values; and what a joiner refuses.

Exit status 7 means that the process walked its share and another one closes the run. Nothing
here assumes that a killed or stopped process had made anything: what it did is read from the
data and the progress table, and a round whose moment did not come is played again on a new
table. The seed printed at the start repeats the rows and the moments' choices."""
import json
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import PROGRESS, PostgresCase, wait_stopped  # noqa: E402
from fixture import EXE, command_environment  # noqa: E402

HELD, SHARE_WALKED = 6, 7


class PostgresJoinTest(PostgresCase):
    def make(self, name, count):
        rows = self.rekeyable_rows(count)
        self.make_table(name, rows)
        return rows, self.original(rows), self.expected(rows)

    def start(self, name, *more):
        """A run in the background with --json; end(process) gives (status, summary, err)."""
        process = subprocess.Popen([EXE, "rekey", *self.key_args(None), *self.args(name, "--json", *more)],
                                   env=command_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def kill():
            if process.poll() is None:
                process.kill()
            process.communicate()
        self.addCleanup(kill)
        return process

    @staticmethod
    def end(process, timeout=300):
        out, err = process.communicate(timeout=timeout)
        err = err.decode("utf-8", "replace")
        summary = json.loads(out) if out.strip() else None
        return process.returncode, summary, err

    @staticmethod
    def first_keys(rows):
        """The keys of the first enciphered rows, where a run's first part begins."""
        return [r[0] for r in rows if r[2] == oracle.PLAUSIBLE][:20]

    def parts(self, name):
        """(part, state, holds a claim) of the column's run, in part order."""
        return [(p, s, c != "-") for p, s, c in
                self.query(f"SELECT part, state, claim FROM {PROGRESS} WHERE run LIKE %s ORDER BY part",
                           (f"%{name}%",))]

    def wait_for_progress(self, process, name, seconds=60):
        deadline = time.monotonic() + seconds
        while process.poll() is None and time.monotonic() < deadline:
            if self.has_progress() and self.parts(name):
                return True
            time.sleep(0.01)
        return False

    def stopped_in_first_part(self, name, rows, new, parts, ends, *more):
        """A run of `parts` parts, one job, stopped (SIGSTOP) inside its first part while
        nobody has begun the others; None when it walked past that first: it is then let run
        to its end (an exit status among `ends`), and the caller plays again on a new table."""
        owner = self.start(name, "--parts", str(parts), *more)
        self.wait_for_a_batch(owner, name, self.first_keys(rows), new, 60)
        owner.send_signal(signal.SIGSTOP)
        if wait_stopped(owner) and self.parts(name) == [(0, "running", True)] + [
                (p, "running", False) for p in range(1, parts)]:
            print(f"stopped inside the first part of {name}")
            return owner
        owner.send_signal(signal.SIGCONT)
        status, summary, err = self.end(owner)
        self.assertIn(status, ends, err)
        return None

    def test_a_joiner_walks_the_parts_nobody_holds_and_the_last_to_end_closes_the_run(self):
        for attempt in range(1, 6):
            name = f"joined{attempt}"
            rows, old, new = self.make(name, 4000)
            owner = self.stopped_in_first_part(name, rows, new, 4, (0, SHARE_WALKED), "--batch", "5")
            if owner is None:
                continue
            # A plain run finds the column held; a joiner takes the free parts and leaves the
            # closing to the owner, which still walks.
            status, out, err = self.rekey(name)
            self.assertEqual(status, HELD, err)
            self.assertIn("another run holds", err)
            joiner = self.start(name, "--join", "--batch", "10")
            status, summary, err = self.end(joiner)
            self.assertEqual(status, SHARE_WALKED, err)
            self.assertEqual((summary["joined"], summary["closed"], summary["parts"], summary["parts_walked"]),
                             (True, False, 4, 3), err)
            self.assertIn("checks every value and records the run's end", err)
            self.assertEqual([s for _, s, _ in self.parts(name)], ["running", "walked", "walked", "walked"])
            owner.send_signal(signal.SIGCONT)
            status, summary, err = self.end(owner)
            self.assertEqual(status, 0, err)
            self.assertEqual((summary["joined"], summary["closed"], summary["parts_walked"]), (False, True, 1), err)
            self.assertEqual((summary["counts_add_up"], summary["check_problems"]), (True, 0), err)
            self.assert_table(name, new, "a row was not re-keyed exactly once", old=old)
            self.assertEqual(self.parts(name), [(p, "finished", True) for p in range(4)])
            return
        self.fail("five runs walked on before they could be stopped inside their first part; the test proved nothing")

    def test_processes_that_join_one_run_with_one_killed_rekey_every_row_once(self):
        moments, skipped = [], []
        for attempt in range(1, 8):
            name = f"killed{attempt}"
            rows, old, new = self.make(name, 3000)
            owner = self.start(name, "--parts", "6", "--jobs", "2", "--batch", str(self.rng.choice([5, 10, 20])))
            if not self.wait_for_progress(owner, name):
                status, summary, err = self.end(owner)
                self.assertEqual(status, 0, err)
                skipped.append("ended before anyone could join")
                continue  # again, on a new table
            processes = [owner] + [self.start(name, "--join", "--batch", "10") for _ in range(2)]
            time.sleep(self.rng.uniform(0, 0.5))
            running = [i for i, p in enumerate(processes) if p.poll() is None]
            victim = self.rng.choice(running) if running else None
            if victim is None or processes[victim].poll() is not None:
                for process in processes:
                    status, summary, err = self.end(process)
                    self.assertIn(status, (0, SHARE_WALKED), err)
                skipped.append("ended before its kill")
                continue  # again, on a new table
            processes[victim].kill()
            self.end(processes[victim])
            ends = [self.end(p) for i, p in enumerate(processes) if i != victim]
            for status, summary, err in ends:
                # A joiner that began after the others had closed the run finds it ended.
                self.assertIn(status, (0, SHARE_WALKED), err)
            closed = [status for status, _, _ in ends].count(0)
            self.assertLessEqual(closed, 1, [err for _, _, err in ends])
            # The killed process's parts are those of a process of this machine that has gone:
            # one more joiner takes them and closes the run, unless a survivor did, or the
            # killed one itself before its kill came.
            ended = {s for _, s, _ in self.parts(name)} == {"finished"}
            if closed == 0 and not ended:
                status, summary, err = self.end(self.start(name, "--join"))
                self.assertEqual(status, 0, err)
                self.assertTrue(summary["closed"], err)
            moments.append(("owner" if victim == 0 else "joiner",
                            "closed by a survivor" if closed else "closed by the killed one" if ended else
                            "closed by a joiner after"))
            self.assert_table(name, new, "a row was not re-keyed exactly once", old=old)
            self.assertEqual({s for _, s, _ in self.parts(name)}, {"finished"})
            if len(moments) == 3:
                break
        print(f"who was killed, and who closed the run: {moments}; rounds played again: {skipped}")
        self.assertTrue(moments, "every run ended before its kill; the test proved nothing")

    def test_a_part_that_a_process_of_another_machine_holds_is_never_taken_without_take_over(self):
        """A holder on another machine cannot be told to have gone: its part waits, even when
        the process is in fact dead, until --take-over says so."""
        for attempt in range(1, 6):
            name = f"elsewhere{attempt}"
            rows, old, new = self.make(name, 4000)
            owner = self.stopped_in_first_part(name, rows, new, 4, (0, SHARE_WALKED), "--batch", "5")
            if owner is None:
                continue
            owner.kill()
            self.end(owner)
            self.execute(f"UPDATE {PROGRESS} SET holder = 'db-host-2 4242 1' WHERE run LIKE %s AND part = 0",
                         (f"%{name}%",))
            status, summary, err = self.end(self.start(name, "--join", "--batch", "10"))
            self.assertEqual(status, SHARE_WALKED, err)
            self.assertEqual(summary["parts_walked"], 3, err)
            self.assertIn("the process on db-host-2, process 4242, still holds part 1", err)
            self.assertEqual([s for _, s, _ in self.parts(name)], ["running", "walked", "walked", "walked"])
            status, out, err = self.rekey(name)
            self.assertEqual(status, HELD, err)
            self.assertIn("on db-host-2, process 4242", err)
            status, out, err = self.rekey(name, "--take-over")
            self.assertEqual(status, 0, err)
            self.assert_table(name, new, "a row was not re-keyed exactly once", old=old)
            self.assertEqual(self.parts(name), [(p, "finished", True) for p in range(4)])
            return
        self.fail("five runs walked on before they could be stopped inside their first part; the test proved nothing")

    def test_a_joiner_leaves_undecided_values_alone_where_the_run_it_joined_found_the_table_mixed(self):
        """The start of the run judged the whole table: rows of another key in its first part
        make every undecided value (one-block passwords) one to leave alone, also in the part
        that a joiner walks without judging the table itself."""
        printable = "".join(chr(c) for c in range(0x20, 0x7F))
        other = self.other_key(self.old, self.new)
        for attempt in range(1, 6):
            name = f"mixed{attempt}"
            first = [(i, oracle.encrypt(other, oracle.random_text(self.rng, 1252, 64)), oracle.IMPLAUSIBLE, None)
                     for i in range(1, 4)]
            texts = [oracle.random_text(self.rng, 1252, 60) for _ in range(997)]
            texts += ["".join(self.rng.choice(printable) for _ in range(16)).encode() for _ in range(20)]
            texts += [oracle.random_text(self.rng, 1252, 60) for _ in range(980)]
            rows = first + [(i, oracle.encrypt(self.old, t), oracle.PLAUSIBLE, t) for i, t in enumerate(texts, 4)]
            self.make_table(name, rows)
            new = self.expected(rows)
            owners_report = self.folder / f"owner-{attempt}.csv"
            owner = self.stopped_in_first_part(name, rows, new, 2, (5,), "--batch", "5", "--allow-implausible",
                                               "--report", str(owners_report))
            if owner is None:
                continue
            report = self.folder / f"joiner-{attempt}.csv"
            status, summary, err = self.end(self.start(name, "--join", "--batch", "5", "--report", str(report)))
            self.assertEqual(status, SHARE_WALKED, err)
            undecided = oracle.left_alone(oracle.read_report(report))
            self.assertTrue(undecided, f"the joiner re-keyed every one-block password: {err}")
            self.assertLessEqual(undecided, {str(i) for i in range(1001, 1021)}, err)
            self.assertEqual(summary["undecided"], len(undecided), err)
            owner.send_signal(signal.SIGCONT)
            status, summary, err = self.end(owner)
            self.assertEqual(status, 5, err)  # rows left alone: the run is unverified
            undecided |= oracle.left_alone(oracle.read_report(owners_report))  # part 0 ends at key 1001
            self.assert_table(name, {str(r[0]): oracle.rekeyed_value(r, self.new, undecided) for r in rows})
            return
        self.fail("five runs walked on before they could be stopped inside their first part; the test proved nothing")

    def test_a_joiner_refuses_without_a_run_with_other_keys_and_after_the_end(self):
        rows, old, new = self.make("lonely", 300)
        status, out, err = self.rekey("lonely", "--join")
        self.assertEqual(status, 2, err)
        self.assertIn("there is no run on", err)
        self.assert_table("lonely", old)
        # A run under way with other keys: its joiner must use that run's keys.
        other = self.key_file("other", self.other_key(self.old, self.new))
        for attempt in range(1, 6):
            name = f"underway{attempt}"
            rows, old, new = self.make(name, 3000)
            owner = self.stopped_in_first_part(name, rows, new, 3, (0,), "--batch", "5")
            if owner is None:
                continue
            before = self.table(name)
            status, out, err = self.rekey(name, "--join", keys=(self.old_file, other))
            self.assertEqual(status, 2, err)
            self.assertIn("Go on with that run's keys", err)
            self.assertEqual(self.table(name), before)
            owner.send_signal(signal.SIGCONT)
            status, summary, err = self.end(owner)
            self.assertEqual(status, 0, err)
            status, out, err = self.rekey(name, "--join")
            self.assertEqual(status, SHARE_WALKED, err)
            self.assertIn("nothing to join", err)
            self.assertIn("has ended, finished", err)
            self.assert_table(name, new)
            return
        self.fail("five runs walked on before they could be stopped inside their first part; the test proved nothing")

if __name__ == "__main__":
    unittest.main()
