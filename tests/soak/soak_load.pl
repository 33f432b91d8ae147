#!/usr/bin/perl
# The soak's load: mixed and hostile traffic on both services for SECONDS, from a few worker
# processes. Every loop ends at the deadline, every socket has 30 s send and receive
# timeouts, and the parent kills what is left of its workers 90 s after the deadline.
# Usage: soak_load.pl HOST HTTP-PORT ECHO-PORT SECONDS [SEED]
# With SOAK_VANISH_SET=FAMILY/TABLE/SET in the environment (an nft set of ports whose packets
# are dropped both ways), peers also vanish: a byte-echo client adds its own port to the set
# and closes, and the server hears nothing more, not even the FIN.
# Prints one line of counts per worker; exits 1 when an exchange that should have been
# echoed exactly was not.
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Socket qw(SOL_SOCKET SO_LINGER SO_RCVTIMEO SO_SNDTIMEO SHUT_WR);
use Time::HiRes qw(time sleep);
use POSIX qw(_exit);

my ($host, $http_port, $echo_port, $seconds, $seed) = @ARGV;
die "usage: $0 HOST HTTP-PORT ECHO-PORT SECONDS [SEED]\n" unless defined $seconds;
$seed //= 1;
my $deadline = time + $seconds;
$SIG{PIPE} = 'IGNORE';
$| = 1;

# Bodies are ASCII after a UTF-8 prefix, so any length of them is valid UTF-8.
my $filler = join '', map { chr(33 + ($_ * 7) % 94) } 0 .. 4095;
my $big = $filler x 2048;  # 8 MiB
sub body_of { my ($size) = @_; return "\xE4\xBD\xA0\xE5\xA5\xBD" . substr($big, 0, $size - 6) }

my %count;
sub tally { $count{ $_[0] }++ }

sub connect_to {
  my $s = IO::Socket::INET->new(PeerAddr => $host, PeerPort => $_[0], Proto => 'tcp', Timeout => 10) or return;
  my $timeout = pack('l!l!', 30, 0);
  setsockopt($s, SOL_SOCKET, SO_RCVTIMEO, $timeout);
  setsockopt($s, SOL_SOCKET, SO_SNDTIMEO, $timeout);
  binmode $s;
  return $s;
}
sub send_all {
  my ($s, $data) = @_;
  my $off = 0;
  while ($off < length $data) {
    my $n = syswrite($s, $data, 1 << 20, $off);
    return 0 unless $n;
    $off += $n;
  }
  return 1;
}
sub read_to_end {
  my ($s) = @_;
  my ($got, $chunk) = ('', '');
  while (sysread($s, $chunk, 1 << 20)) { $got .= $chunk }
  return $got;
}
sub reset_close {
  my ($s) = @_;
  setsockopt($s, SOL_SOCKET, SO_LINGER, pack('ii', 1, 0));
  close $s;
}
sub pick { return $_[ int rand @_ ] }

# One HTTP exchange: the request, then the whole response up to the server's close.
sub http {
  my ($request, $end_sending) = @_;
  my $s = connect_to($http_port) or return undef;
  send_all($s, $request) or return '';
  shutdown($s, SHUT_WR) if $end_sending;
  return read_to_end($s);
}
sub expect_echo {
  my ($what, $response, $path, $data) = @_;
  my $want = "Your Path: $path\r\nYour Data: $data\r\n";
  if (!defined $response) {
    # The service holds 32 silent clients and a backlog of 5: past them a connect may time out.
    tally("$what not connected");
  } elsif (length($response) >= length($want) && substr($response, -length $want) eq $want) {
    tally("$what ok");
  } else {
    tally("$what FAILED");
  }
}

my @sizes = (65536, 300000, 1 << 20, 1500000, 2 << 20, 3 << 20, 5 << 20, 7 << 20);

sub http_mixed {
  my $i = 0;
  while (time < $deadline) {
    my $r = rand;
    my $path = '/soak/' . ++$i;
    if ($r < 0.45) {
      expect_echo('get', http("GET $path?n=$i HTTP/1.0\r\nHost: x\r\n\r\n"), $path, "n=$i");
    } elsif ($r < 0.70) {
      my $body = body_of(20 + int rand 4000);
      expect_echo('small post', http("POST $path?q HTTP/1.0\r\nContent-Length: " . length($body) . "\r\n\r\n$body"), $path, $body);
    } elsif ($r < 0.80) {
      my $body = body_of(pick(@sizes) + int rand 65536);
      expect_echo('large post', http("POST $path HTTP/1.1\r\nContent-Length: " . length($body) . "\r\n\r\n$body"), $path, $body);
    } elsif ($r < 0.85) {
      my $body = body_of(rand() < 0.5 ? 10 + int rand 3000 : pick(@sizes));
      expect_echo('length -1 post', http("POST $path HTTP/1.0\r\nContent-Length: -1\r\n\r\n$body", 1), $path, $body);
    } elsif ($r < 0.97) {
      my $bad = pick(
        "GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "get / HTTP/1.0\r\n\r\n", "DELETE / HTTP/1.0\r\n\r\n",
        "POST /nolength HTTP/1.0\r\n\r\nabc", "POST /notutf8 HTTP/1.0\r\nContent-Length: 4\r\n\r\n\xFF\xFE\xC0\x80",
        "POST /two HTTP/1.0\r\nContent-Length: 3, 10\r\n\r\nabc", "GET /" . ('a' x 70000) . " HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.0\r\nX: " . ('b' x 70000) . "\r\n\r\n", "GET / HTTP/1.0\r\n" . ("H: v\r\n" x 120) . "\r\n",
        "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "POST /over HTTP/1.0\r\nContent-Length: 300000000\r\n\r\nabc",
        "GET /body HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" . ('c' x 5000));
      http($bad, 1);
      tally('malformed');
    } else {
      # A stall: part of a body, then nothing for a while (given up once another client waits).
      if (my $s = connect_to($http_port)) {
        send_all($s, "POST /stall HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" . substr($big, 0, 20000));
        sleep(0.5 + rand 2.5);
        close $s;
      }
      tally('stall');
    }
  }
}

sub http_silent {
  while (time < $deadline) {
    # Mostly a few silent connections; now and then more than the 32 the service holds.
    my $n = rand() < 0.1 ? 40 : 1 + int rand 4;
    my @held = grep { defined } map { connect_to($http_port) } 1 .. $n;
    tally('silent connection') for @held;
    sleep(0.5 + rand 3.5);
    close $_ for @held;
    sleep(rand 1);
  }
}

sub echo_bursts {
  while (time < $deadline) {
    my $n = 20 + int rand 300;
    my (@open, @text);
    for my $k (1 .. $n) {
      my $s = connect_to($echo_port) or next;
      my $r = rand;
      if ($r < 0.05) { close $s; tally('echo probe'); next }
      if ($r < 0.10) { reset_close($s); tally('echo reset without a byte'); next }
      my $text = "burst $k " . substr($filler, int rand 1000, 1 + int rand 3000);
      send_all($s, $text);
      push @open, $s;
      push @text, $text;
    }
    for my $k (0 .. $#open) {
      my ($got, $chunk) = ('', '');
      while (length($got) < length $text[$k] && sysread($open[$k], $chunk, 65536)) { $got .= $chunk }
      tally($got eq $text[$k] ? 'echo ok' : 'echo FAILED');
      if (rand() < 0.1) { reset_close($open[$k]) } else { close $open[$k] }
    }
    sleep(0.1 + rand 0.5);
  }
}

# A large echo: sends and reads at once, so neither side's buffers stop the other.
sub echo_large {
  while (time < $deadline) {
    my $s = connect_to($echo_port) or next;
    $s->blocking(0);
    my $size = (1 + int rand 8) << 20;
    my ($sent, $received, $stop) = (0, 0, time + 60);
    my $select = IO::Select->new($s);
    my $buffer;
    while ($received < $size && time < $stop) {
      my ($readable, $writable) = IO::Select->select($select, $sent < $size ? $select : undef, undef, 1);
      if ($writable && @$writable) {
        my $n = syswrite($s, $big, 65536, $sent % (length($big) - 65536));
        $sent += $n if $n;
      }
      if ($readable && @$readable) {
        my $n = sysread($s, $buffer, 1 << 20);
        last if defined $n && $n == 0;
        $received += $n if $n;
      }
    }
    tally($received == $size ? 'large echo ok' : 'large echo FAILED');
    close $s;
    sleep(0.5 + rand 2);
  }
}

# Peers that vanish, one every few seconds: half idle once their echo came back (freed by the
# keep-alive probes), half with an echo of 4 MiB still in flight that nobody acknowledges
# (freed by the user time-out). Each from a port of its own, which the set drops for 300 s.
sub echo_vanish {
  my ($family, $table, $set) = split m{/}, $ENV{SOAK_VANISH_SET};
  my $k = 0;
  while (time < $deadline) {
    my $port = 40000 + $k++ % 5000;
    my $s = IO::Socket::INET->new(PeerAddr => $host, PeerPort => $echo_port, LocalPort => $port, ReuseAddr => 1,
                                  Proto => 'tcp', Timeout => 10);
    if ($s) {
      binmode $s;
      my $text = "vanishing $k";
      send_all($s, $text);
      my $got = '';
      while (length($got) < length $text && sysread($s, my $chunk, 4096)) { $got .= $chunk }
      tally($got eq $text ? 'vanish echo ok' : 'vanish echo FAILED');
      if (rand() < 0.5) {
        $s->blocking(0);
        syswrite($s, $big, 4 << 20);  # what fits in the buffers; the server echoes into a full window
        tally('vanished with data in flight');
      } else {
        tally('vanished idle');
      }
      system('nft', 'add', 'element', $family, $table, $set, "{ $port timeout 300s }") == 0 or tally('nft FAILED');
      close $s;
    }
    sleep(2 + rand 4);
  }
}

my %roles = (http_mixed => \&http_mixed, http_silent => \&http_silent, echo_bursts => \&echo_bursts, echo_large => \&echo_large,
             echo_vanish => \&echo_vanish);
my @workers = qw(http_mixed http_mixed http_silent echo_bursts echo_large);
push @workers, 'echo_vanish' if $ENV{SOAK_VANISH_SET};
my %pids;
for my $w (0 .. $#workers) {
  my $pid = fork // die "fork: $!\n";
  if ($pid == 0) {
    srand($seed * 100 + $w);
    $roles{ $workers[$w] }->();
    print join(' ', "$workers[$w]:", map { "$_=$count{$_}" } sort keys %count), "\n";
    _exit((grep { /FAILED/ } keys %count) ? 1 : 0);
  }
  $pids{$pid} = 1;
}
local $SIG{ALRM} = sub { kill 'KILL', keys %pids; print "workers killed 90 s after the deadline\n"; exit 1 };
alarm($seconds + 90);
my $status = 0;
while (%pids) {
  my $pid = wait;
  last if $pid < 0;
  delete $pids{$pid};
  $status = 1 if $?;
}
exit $status;
