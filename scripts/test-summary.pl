#!/usr/bin/perl
# test-summary.pl RESULTS.xml: one line from ctest's JUnit file: how many tests passed, were
# skipped and failed, and why each skipped test, or skipped case inside a test, did not run
# (GoogleTest's skip message, or the first line of a skipped script's output).
use strict;
use warnings;

my $file = shift or die "usage: $0 RESULTS.xml\n";
open(my $in, '<', $file) or die "$file: $!\n";
my $xml = do { local $/; <$in> };
my %entity = (lt => '<', gt => '>', amp => '&', quot => '"', apos => "'");
sub text { my $t = shift; $t =~ s/&(lt|gt|amp|quot|apos);/$entity{$1}/g; $t =~ s/&#(\d+);/chr($1)/ge; $t }

# Each case GoogleTest skipped, with the message between "Skipped" and its "[  SKIPPED ]".
sub skipped_cases {
  my @cases;
  while ($_[0] =~ /: Skipped\n(.*?)\[  SKIPPED \] (\S+)/sg) {
    my ($why, $case) = ($1, $2);
    $why =~ s/\s+/ /g;
    $why =~ s/^ | $//g;
    push @cases, [$case, $why eq '' ? 'no reason given' : $why];
  }
  return @cases;
}

my ($passed, $skipped, $failed) = (0, 0, 0);
my @reasons;
while ($xml =~ /<testcase name="([^"]*)"[^>]*status="([^"]*)"[^>]*>(.*?)<\/testcase>/sg) {
  my ($name, $status, $body) = (text($1), $2, $3);
  my $out = $body =~ /<system-out>(.*?)<\/system-out>/s ? text($1) : '';
  my @cases = skipped_cases($out);
  if ($status eq 'fail') {
    $failed++;
  } elsif ($status eq 'run') {
    $passed++;
    push @reasons, map { "$name: $_->[0] ($_->[1])" } @cases;  # a whole program run as one test
  } else {
    $skipped++;
    if (@cases) {
      push @reasons, map { "$_->[0] ($_->[1])" } @cases;
    } else {
      my ($first) = grep { /\S/ } split /\n/, $out;
      push @reasons, "$name (" . ($first // $status) . ")";
    }
  }
}
print "Tests: $passed passed, $skipped skipped, $failed failed",
  (@reasons ? '; did not run: ' . join('; ', @reasons) : '; every test ran'), "\n";
