#!/usr/bin/env python3
# Replays a Claude directory the way Claude Code writes it: every transcript
# grows in N appends, with one `corvane-agent once` after each, against a
# local corvane-receiver; then compares what the receiver holds with one read
# of the finished files by another agent against another receiver.
#
#   python3 scripts/replay-appends.py BUILD_DIR CLAUDE_DIR APPENDS
#   e.g. build/src/parser/corvane-sample --out /tmp/c50 --size 50M --seed 1
#        python3 scripts/replay-appends.py build /tmp/c50 20
import os, sys, subprocess, sqlite3, tempfile, time, shutil, glob
B = sys.argv[1]; corpus = sys.argv[2]; n = int(sys.argv[3])
agent = B + "/corvane-agent"; recv = B + "/src/receiver/corvane-receiver"
def receiver(d):
    open(d+"/keys","w").write("replay-key-0123456789abcdef\n"); os.chmod(d+"/keys",0o600)
    p = subprocess.Popen([recv,"--listen","127.0.0.1:0","--db",d+"/db","--keys-file",d+"/keys"],stdout=subprocess.PIPE,stderr=open(d+"/log","w"),text=True)
    return p, p.stdout.readline().strip()
def user(url, claude):
    h = tempfile.mkdtemp()
    env = {"HOME":h,"PATH":"/usr/bin:/bin"}
    subprocess.run([agent,"enroll","--key","replay-key-0123456789abcdef","--endpoint",url,"--claude-dir",claude],env=env,check=True,capture_output=True)
    return env
def totals(d):
    c = sqlite3.connect(d+"/db")
    t = c.execute("select count(*), sum(output_tokens), sum(input_tokens+cache_write_tokens+cache_read_tokens) from turns").fetchone()
    tc = c.execute("select count(*), sum(result_bytes>0) from tool_calls").fetchone()
    return (t[0], t[1], t[2], tc[0], tc[1])
files = sorted(glob.glob(corpus+"/projects/**/*.jsonl", recursive=True))
data = {f: open(f,"rb").read() for f in files}
live = tempfile.mkdtemp(); r1 = tempfile.mkdtemp(); r2 = tempfile.mkdtemp()
p1, url1 = receiver(r1); env1 = user(url1, live)
for k in range(1, n+1):
    for f in files:
        rel = os.path.relpath(f, corpus); dst = os.path.join(live, rel); os.makedirs(os.path.dirname(dst), exist_ok=True)
        d = data[f]; a = len(d)*(k-1)//n; b = len(d)*k//n
        with open(dst,"ab") as o: o.write(d[a:b])
    subprocess.run([agent,"once"],env=env1,check=True,capture_output=True)
after_appends = totals(r1)
old = time.time()-3600
for root,_,fs in os.walk(live):
    for f in fs: os.utime(os.path.join(root,f),(old,old))
subprocess.run([agent,"once"],env=env1,check=True,capture_output=True)
after_quiet = totals(r1)
p2, url2 = receiver(r2); env2 = user(url2, corpus)
subprocess.run([agent,"once","--quiet-period","0"],env=env2,check=True,capture_output=True)
ref = totals(r2)
names = ["turns","output tokens","prompt tokens","tool calls","tool calls with result"]
print(f"{len(files)} transcripts, {sum(map(len,data.values()))/1e6:.1f} MB, {n} appends with one `once` after each")
for i,nm in enumerate(names):
    print(f"  {nm:24s} one read {ref[i]:>12}   after appends {after_appends[i]:>12} ({100*(after_appends[i]-ref[i])/ref[i]:+.2f} %)   a quiet period later {after_quiet[i]:>12} ({100*(after_quiet[i]-ref[i])/ref[i]:+.2f} %)")
p1.terminate(); p2.terminate()
