#!/usr/bin/perl
# POSTs answered while byte-echo threads fill the program's address space, run inside the
# program's machine, where its process can be seen. Up to HELD byte-echo connections are opened,
# each echoing a byte (so its thread runs); fewer only when the program says it could not start
# a thread (under 32-bit Wine the address space runs out at some 1,400). Then 50 POSTs come in a
# row, each a 3-byte body that declares nothing (-1, read to the end of the sending) or
# 200,000,000 bytes; each must be answered with its echo. Then every other held connection is
# closed, which leaves the freed stacks as holes between the others, and one body at the
# 256 MiB bound (268,435,456 bytes, the README's figure) must be answered whole. The program's
# virtual and resident sizes (VmPeak, VmSize, VmHWM, VmRSS of its process) are printed at each step.
# Usage: held_post_client.pl HOST HELD PROGRAM-STDOUT-FILE
use strict;
use warnings;
use IO::Socket::INET;
use Socket qw(SHUT_WR);

my ($host, $held, $console) = @ARGV;
die "usage: $0 HOST HELD PROGRAM-STDOUT-FILE\n" unless defined $console;
my $bound = 268435456;
my $posts = 50;
my ($passed, $failed) = (0, 0);
$SIG{PIPE} = 'IGNORE';  # a send to a connection the program closed fails instead

sub check {
  my ($ok, $what) = @_;
  if ($ok) { $passed++ } else { $failed++; print "FAIL: $what\n" }
  return $ok;
}

# The program's process: Wine names it after its exe.
sub program_pid {
  for my $status (glob '/proc/[0-9]*/status') {
    open(my $f, '<', $status) or next;
    my $name = <$f> // '';
    return $1 if $name =~ /^Name:\s+program\.exe$/ && $status =~ m{/proc/(\d+)/};
  }
  return undef;
}
my $pid = program_pid() // die "no program.exe process found\n";

sub memory {
  open(my $f, '<', "/proc/$pid/status") or return "its status is gone: $!";
  my %v = map { /^(\w+):\s+(\d+) kB/ ? ($1 => $2) : () } <$f>;
  return sprintf('VmPeak %d KiB, VmSize %d KiB, VmHWM %d KiB, VmRSS %d KiB',
                 map { $v{$_} // -1 } qw(VmPeak VmSize VmHWM VmRSS));
}
sub threads {
  open(my $f, '<', "/proc/$pid/status") or return -1;
  for (<$f>) { return $1 if /^Threads:\s+(\d+)/ }
  return -1;
}
sub available {
  open(my $f, '<', '/proc/meminfo') or return -1;
  for (<$f>) { return $1 if /^MemAvailable:\s+(\d+)/ }
  return -1;
}
sub report {
  my ($when) = @_;
  print "$when: ", memory(), ', threads ', threads(), ', the machine\'s MemAvailable ', available(), " KiB\n";
}

sub slurp { open(my $f, '<:raw', $_[0]) or return ''; local $/; return <$f> // '' }
# Polls a condition every 50 ms for up to 60 s.
sub eventually {
  my ($condition) = @_;
  for (1 .. 1200) { return 1 if $condition->(); select(undef, undef, undef, 0.05) }
  return 0;
}

sub connect_to {
  return IO::Socket::INET->new(PeerAddr => $host, PeerPort => $_[0], Proto => 'tcp', Timeout => 60);
}
sub send_all {
  my ($s, $data) = @_;
  for (my $sent = 0; $sent < length $data;) {
    my $n = syswrite($s, $data, length($data) - $sent, $sent);
    return 0 unless defined $n;
    $sent += $n;
  }
  return 1;
}

report('start');
# Held connections, each with its byte echoed back.
my @open;
my $started = time;
for my $i (1 .. $held) {
  my $s = connect_to(5001);
  my $back = '';
  if ($s) {
    local $SIG{ALRM} = sub { die "no echo\n" };
    alarm 60;
    eval { send_all($s, 'x') && sysread($s, $back, 1); 1 };
    alarm 0;
  }
  unless ($s && $back eq 'x') {
    print "connection $i: ", ($s ? 'no echo' : "connect: $!"), "\n";
    report('then');
    # Why the program ended, when the kernel ended it.
    print "kernel: $_" for grep { /oom|killed|segfault/i } `dmesg 2>&1`;
    last;
  }
  push @open, $s;
  report("$i held") if $i % 200 == 0;
}
my $stopped = @open < $held && eventually(sub { slurp($console) =~ /^thread: error /m });
check(@open == $held || $stopped, scalar(@open) . " byte-echo connections held of $held (" . (time - $started) . " s)"
      . ($stopped ? ', then the program could not start a thread: ' . (slurp($console) =~ /^(thread: [^\r\n]*)/m)[0] : ''));
report('held');

# One POST: the head, then the body in blocks of at most 1 MiB, then the end of the sending;
# the response is read to its end and checked against the body as it comes, without keeping it.
sub post {
  my ($length, $size) = @_;
  my $s = connect_to(5000) or return "connect: $!";
  my $echo_head = "Your Path: /m\r\nYour Data: ";
  send_all($s, "POST /m HTTP/1.0\r\nContent-Length: $length\r\n\r\n") or return "send: $!";
  my $block = 'b' x 1048576;
  for (my $left = $size; $left > 0; $left -= length $block) {
    send_all($s, $left < length $block ? substr($block, 0, $left) : $block) or return "send: $!";
  }
  shutdown($s, SHUT_WR);
  local $SIG{ALRM} = sub { die "no end of the response in 600 s\n" };
  alarm 600;
  my ($head, $chunk, $body_bytes, $other, $in_body) = ('', '', 0, 0, 0);
  my $ok = eval {
    while (sysread($s, $chunk, 1048576)) {
      if (!$in_body) {
        $head .= $chunk;
        next unless $head =~ /\r\n\r\n/;
        ($head, $chunk) = split(/\r\n\r\n/, $head, 2);
        $chunk //= '';
        $in_body = 1;
      }
      $body_bytes += length $chunk;
      $other += ($chunk =~ tr/b//c);
    }
    1;
  };
  alarm 0;
  return $@ unless $ok;
  my $want = length($echo_head) + $size + 2;
  return 'no response' if $head eq '';
  return "answered: " . (split /\r\n/, $head)[0] unless $head =~ m{^HTTP/1\.0 200 OK\r\n};
  return "$body_bytes bytes of echo, $want expected" unless $body_bytes == $want;
  # Bytes other than 'b': the text around the body, which has none.
  return "the echo differs from the body" unless $other == length($echo_head) + 2;
  return '';
}

my $answered = 0;
$started = time;
for my $i (1 .. $posts) {
  my $length = $i % 2 ? '-1' : '200000000';
  my $why = post($length, 3);
  if ($why eq '') { $answered++ } else { print "POST $i (Content-Length: $length, 3 bytes sent): $why\n" }
  report("after POST $i, Content-Length $length") if $i <= 2;
}
check($answered == $posts, "$answered of $posts short POSTs answered (" . (time - $started) . " s)");
report("after the $posts short POSTs");
my $before = threads();
my @closed = map { $open[2 * $_ + 1] } 0 .. int(@open / 2) - 1;
@open = map { $open[2 * $_] } 0 .. int((@open + 1) / 2) - 1;
close($_) for @closed;
check(eventually(sub { threads() <= $before - @closed }), scalar(@closed) . ' connections closed, their threads gone: ' . threads());
report('every other held connection closed');
$started = time;
my $why = post($bound, $bound);
check($why eq '', "the POST at the bound: " . ($why eq '' ? 'answered' : $why) . " (" . (time - $started) . " s)");
report('after the POST at the bound');
check(threads() >= @open, 'the held connections\' threads still run: ' . threads());
print "$passed passed, $failed failed\n";
exit($failed ? 1 : 0);
