#!/usr/bin/perl
# Peers that reset, run where the program's sockets can be seen (inside its machine): each
# resets only once the program has read all it sent and waits for more, so that the reset
# meets a receive. The byte echo must report its reset once, a POST body that is not UTF-8
# must be reported, and both services must go on serving. Under Wine a reset that the HTTP
# service meets after its wait shows as an end of stream, so no report is asked of those.
# Usage: reset_client.pl HOST ROUNDS PROGRAM-STDOUT-FILE (its standard error: the same name
# ending in .err instead of .out)
use strict;
use warnings;
use IO::Socket::INET;
use Socket qw(SOL_SOCKET SO_LINGER);

my ($host, $rounds, $out_file) = @ARGV;
die "usage: $0 HOST ROUNDS PROGRAM-STDOUT-FILE\n" unless defined $out_file;
(my $err_file = $out_file) =~ s/\.out$/.err/;
my ($passed, $failed) = (0, 0);

sub slurp { open(my $f, '<:raw', $_[0]) or return ''; local $/; return <$f> // '' }
sub count { my ($text, $pattern) = @_; my $n = () = $text =~ /$pattern/g; return $n }
sub check {
  my ($ok, $what) = @_;
  if ($ok) { $passed++ } else { $failed++; print "FAIL: $what\n" }
  return $ok;
}
# Polls a condition every 50 ms for up to 30 s.
sub eventually {
  my ($condition) = @_;
  for (1 .. 600) { return 1 if $condition->(); select(undef, undef, undef, 0.05) }
  return 0;
}

sub connect_to { IO::Socket::INET->new(PeerAddr => $host, PeerPort => $_[0], Proto => 'tcp', Timeout => 30) or die "connect $_[0]: $!\n" }
sub send_all { my ($s, $data) = @_; defined syswrite($s, $data) or die "send: $!\n" }
sub receive {
  my ($s, $want) = @_;
  my ($got, $chunk) = ('', '');
  while (length($got) < $want) { sysread($s, $chunk, $want - length $got) or last; $got .= $chunk }
  return $got;
}
sub read_to_end { my ($s) = @_; my ($got, $chunk) = ('', ''); $got .= $chunk while sysread($s, $chunk, 65536); return $got }

# The program's end of a connection: its socket's inode and its unread bytes.
sub server_end {
  my ($service_port, $client_port) = @_;
  open(my $f, '<', '/proc/net/tcp') or return;
  while (<$f>) {
    my @field = split;
    next unless @field > 9 && $field[1] =~ /:([0-9A-F]{4})$/ && hex($1) == $service_port;
    next unless $field[2] =~ /:([0-9A-F]{4})$/ && hex($1) == $client_port;
    my ($unread) = $field[4] =~ /:([0-9A-F]+)$/;
    return ($field[9], hex $unread);
  }
  return;
}

# True when a process holding the socket waits for input on it: Wine's server polls the
# sockets of a waiting receive with epoll.
sub awaited_for_input {
  my ($inode) = @_;
  for my $process (glob '/proc/[0-9]*') {
    my (%held, @epolls);
    opendir(my $fds, "$process/fd") or next;
    for my $fd (grep { /^\d+$/ } readdir $fds) {
      my $target = readlink("$process/fd/$fd") // next;
      if ($target eq "socket:[$inode]") { $held{$fd} = 1 }
      elsif ($target eq 'anon_inode:[eventpoll]') { push @epolls, $fd }
    }
    next unless %held;
    for my $epoll (@epolls) {
      open(my $info, '<', "$process/fdinfo/$epoll") or next;
      while (<$info>) { return 1 if /^tfd:\s*(\d+)\s+events:\s*([0-9a-f]+)/ && $held{$1} && (hex($2) & 1) }
    }
  }
  return 0;
}

sub send_then_reset {
  my ($port, $data, $echo) = @_;
  my $s = connect_to($port);
  send_all($s, $data);
  check(receive($s, length $echo) eq $echo, "the echo of '$data'") if length $echo;
  my $waits = eventually(sub {
    my ($inode, $unread) = server_end($port, $s->sockport);
    return defined $inode && $unread == 0 && awaited_for_input($inode);
  });
  check($waits, "the program waits for more on port $port");
  setsockopt($s, SOL_SOCKET, SO_LINGER, pack('ii', 1, 0)) or die "SO_LINGER: $!\n";
  close $s;  # a reset, not an orderly close
}

sub http_get {
  my $s = connect_to(5000);
  send_all($s, $_[0]);
  return read_to_end($s);
}

sub still_serving {
  check(index(http_get("GET /next HTTP/1.0\r\n\r\n"), "\r\n\r\nYour Path: /next\r\nYour Data: \r\n") >= 0, 'a GET after it');
  my $s = connect_to(5001);
  send_all($s, 'next');
  check(receive($s, 4) eq 'next', 'a byte echo after it');
}

my $reset = qr/recv: error 10054(: [^\r\n]+)?/;
my $reports = 0;
for my $round (1 .. $rounds) {
  # Reported by the HTTP service only where a reset meets a receive before its wait.
  send_then_reset(5000, "GET /abc HTTP/1.0\r\nHost: 127.0", '');
  still_serving();
  send_then_reset(5000, "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly ten b", '');
  still_serving();

  my $before = count(slurp($out_file), qr/POST body is not valid UTF-8 \(at byte 0\)/);
  http_get("POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\n\xff\xfe\xfd");
  check(eventually(sub { count(slurp($out_file), qr/POST body is not valid UTF-8 \(at byte 0\)/) > $before }),
        'the report of a POST body that is not UTF-8');
  still_serving();

  $before = count(slurp($out_file), $reset);
  send_then_reset(5001, 'abc', 'abc');
  $reports++ if check(eventually(sub { count(slurp($out_file), $reset) > $before }), 'the report of a reset on the byte echo');
  still_serving();
}
# Each reset reported once and nothing else failed; a reset that passed for an end of stream
# may or may not meet the answer to what had come.
(my $both = slurp($out_file) . slurp($err_file)) =~ s/send: error 10054//g;
check(count($both, qr/: error \d+/) == $reports, "one report per reset on the byte echo, no other error:\n$both");
print "$passed passed, $failed failed\n";
exit($failed ? 1 : 0);
