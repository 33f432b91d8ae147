#!/usr/bin/perl
# Eight byte-echo clients at once, in batches: client i sends 5000 + 977 i bytes of the value i,
# ends its sending and reads to the end; each must get its own bytes back, and the program's
# console must show one "new connect" per client.
# Usage: concurrent_echo_client.pl HOST BATCHES PROGRAM-STDOUT-FILE
use strict;
use warnings;
use IO::Socket::INET;
use Socket qw(SHUT_WR);

my ($host, $batches, $console) = @ARGV;
die "usage: $0 HOST BATCHES PROGRAM-STDOUT-FILE\n" unless defined $console;
my $clients = 8;
my ($passed, $failed) = (0, 0);

# One client in a process of its own; its exit status says whether its echo came back whole.
sub client {
  my ($i) = @_;
  my $s = IO::Socket::INET->new(PeerAddr => $host, PeerPort => 5001, Proto => 'tcp', Timeout => 30)
    or do { print "client $i: connect: $!\n"; exit 1 };
  my $data = chr($i) x (5000 + 977 * $i);
  for (my $sent = 0; $sent < length $data;) {
    my $n = syswrite($s, $data, length($data) - $sent, $sent);
    defined $n or do { print "client $i: send: $!\n"; exit 1 };
    $sent += $n;
  }
  shutdown($s, SHUT_WR);
  my ($back, $chunk) = ('', '');
  local $SIG{ALRM} = sub { print "client $i: no end of stream in 60 s\n"; exit 1 };
  alarm 60;
  while (sysread($s, $chunk, 65536)) { $back .= $chunk }
  return 0 if $back eq $data;
  print "client $i: ", length($back), " bytes back of ", length($data), "\n";
  return 1;
}

for my $batch (1 .. $batches) {
  my @pids;
  for my $i (0 .. $clients - 1) {
    my $pid = fork() // die "fork: $!";
    exit client($i) if $pid == 0;
    push @pids, $pid;
  }
  for my $pid (@pids) {
    waitpid($pid, 0);
    if ($? == 0) { $passed++ } else { $failed++; print "  (batch $batch)\n" }
  }
}
# The console line of the last connection may still be on its way.
my $want = $clients * $batches;
my $seen = 0;
for (1 .. 300) {
  open(my $f, '<', $console) or die "$console: $!";
  $seen = grep { /^new connect\r?$/ } <$f>;
  last if $seen >= $want;
  select(undef, undef, undef, 0.1);
}
if ($seen == $want) { $passed++ } else { $failed++; print "console: $seen new connect lines of $want\n" }
print "$passed passed, $failed failed\n";
exit($failed ? 1 : 0);
